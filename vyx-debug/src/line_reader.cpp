// The line readers: libedit on a terminal, plain reads otherwise, both
// waiting on standard input and the wake descriptor together.
#include "line_reader.hpp"

#include <histedit.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "vyx_debug/session.hpp"

namespace vyx_debug {

namespace {

// One byte of standard input, or nothing at its end, on an error or when
// the wake descriptor is readable.
std::optional<char> read_byte(int wake_fd) {
    // Interrupted polls and reads are retried. Any other failure, end of input (read returns 0) or
    // a readable wake descriptor gives nothing.
    while (true) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        // A negative wake_fd leaves only standard input polled, and the timeout of -1 waits
        // without limit.
        const int ready = ::poll(fds, wake_fd >= 0 ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        // The wake descriptor is checked before standard input, so a wake wins even when input is
        // waiting too. Its byte is not read here, so it stays readable and later calls also return
        // nothing.
        if (wake_fd >= 0 && (fds[1].revents & POLLIN) != 0) {
            return std::nullopt;
        }
        char byte = 0;
        const ssize_t got = ::read(STDIN_FILENO, &byte, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got != 1) {
            return std::nullopt;
        }
        return byte;
    }
}

// The prompt argument is ignored, and bytes are collected up to a newline.
class PlainReader final : public LineReader {
public:
    explicit PlainReader(int wake_fd) : wake_fd_(wake_fd) {}
    std::optional<std::string> read(const std::string&) override {
        std::string line;
        while (true) {
            const auto byte = read_byte(wake_fd_);
            if (!byte) {
                // A final line without a newline is still returned; only an empty remainder ends
                // the input.
                return line.empty() ? std::nullopt : std::optional<std::string>(line);
            }
            if (*byte == '\n') {
                return line;
            }
            // A carriage return is kept as part of the line here, whereas EditReader strips it.
            line += *byte;
        }
    }

private:
    int wake_fd_;
};

class EditReader final : public LineReader {
public:
    // The editor stores this pointer as client data for the static callbacks, so the object must
    // stay at one address and copying is deleted. History keeps at most 1000 entries and skips a
    // line equal to the previous one.
    explicit EditReader(LineReaderOptions options) : options_(std::move(options)) {
        editor_ = el_init("vyx-debug", stdin, stdout, stderr);
        history_ = history_init();
        HistEvent event;
        history(history_, &event, H_SETSIZE, 1000);
        history(history_, &event, H_SETUNIQUE, 1);
        if (!options_.history_path.empty()) {
            history(history_, &event, H_LOAD, options_.history_path.c_str());
        }
        el_set(editor_, EL_CLIENTDATA, this);
        el_set(editor_, EL_EDITOR, "emacs");
        el_set(editor_, EL_HIST, history, history_);
        el_set(editor_, EL_PROMPT, &EditReader::prompt_of);
        el_set(editor_, EL_GETCFN, &EditReader::getc_of);
        // The wide call: the narrow one copies the name and help into
        // memory that nothing frees.
        el_wset(editor_, EL_ADDFN, L"vyx-complete", L"complete a command or symbol", &EditReader::complete_of);
        el_set(editor_, EL_BIND, "^I", "vyx-complete", nullptr);
    }
    ~EditReader() override {
        el_end(editor_);
        history_end(history_);
    }
    EditReader(const EditReader&) = delete;
    EditReader& operator=(const EditReader&) = delete;

    std::optional<std::string> read(const std::string& prompt) override {
        prompt_ = prompt;
        int count = 0;
        // el_gets returns null or a count of 0 once getc_of reports nothing, which covers both end
        // of input and a wake.
        const char* line = el_gets(editor_, &count);
        if (line == nullptr || count <= 0) {
            // The newline moves the terminal off the prompt line before the caller writes
            // anything.
            std::fputs("\n", stdout);
            return std::nullopt;
        }
        std::string text(line, static_cast<std::size_t>(count));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        // Lines of only spaces and tabs are returned but not added to history.
        if (text.find_first_not_of(" \t") != std::string::npos) {
            HistEvent event;
            history(history_, &event, H_ENTER, text.c_str());
            // Saved at every line, so that a session ended by a signal keeps it.
            if (!options_.history_path.empty()) {
                history(history_, &event, H_SAVE, options_.history_path.c_str());
            }
        }
        return text;
    }

private:
    // Recovers the object that the constructor stored as EL_CLIENTDATA.
    static EditReader& of(EditLine* editor) {
        void* self = nullptr;
        el_get(editor, EL_CLIENTDATA, &self);
        return *static_cast<EditReader*>(self);
    }
    // Returns a pointer into prompt_, which read assigns before each el_gets call.
    static char* prompt_of(EditLine* editor) { return of(editor).prompt_.data(); }
    static int getc_of(EditLine* editor, wchar_t* out) {
        // Input goes through read_byte, so editing also wakes on the descriptor, and returning 0
        // tells libedit the input has ended. Each byte passes through unsigned char, so 0x80..0xFF
        // become 128..255 rather than negative values, one character per byte.
        const auto byte = read_byte(of(editor).options_.wake_fd);
        if (!byte) {
            return 0;
        }
        *out = static_cast<wchar_t>(static_cast<unsigned char>(*byte));
        return 1;
    }
    static unsigned char complete_of(EditLine* editor, int) {
        EditReader& self = of(editor);
        const LineInfo* info = el_line(editor);
        const std::string before(info->buffer, info->cursor);
        // The word being completed starts after the last space, tab, '*' or '+', so in "print
        // *val" the word is "val".
        const std::size_t start = before.find_last_of(" \t*+");
        const std::string word = start == std::string::npos ? before : before.substr(start + 1);
        // The command words at the start of a line (and after "info"), symbols elsewhere.
        const bool first = before.find_first_not_of(" \t") == std::string::npos || start == std::string::npos ||
                           (before.substr(0, before.find_first_of(" \t")) == "info" && before.find_first_of(" \t") == start);
        // Command words are offered for the first word and for the word right after "info". In
        // "info re", the last separator is the space at index 4, which is also the first
        // whitespace, so commands are offered; in "info re x" the two differ, so symbols are
        // offered.
        const Completion found = complete(word, first ? self.options_.commands : self.options_.symbols);
        if (found.matches.empty()) {
            return CC_REFRESH_BEEP;
        }
        if (found.matches.size() == 1) {
            // A single match is completed and followed by a space. Several matches extend the word
            // to their shared prefix; when that adds nothing, they are listed one per line and the
            // line is redrawn.
            el_insertstr(editor, (found.matches.front().substr(word.size()) + " ").c_str());
            return CC_REFRESH;
        }
        if (found.common.size() > word.size()) {
            el_insertstr(editor, found.common.substr(word.size()).c_str());
            return CC_REFRESH;
        }
        std::fputs("\n", stdout);
        for (const std::string& match : found.matches) {
            std::fputs((match + "\n").c_str(), stdout);
        }
        return CC_REDISPLAY;
    }

    LineReaderOptions options_;
    EditLine* editor_ = nullptr;
    History* history_ = nullptr;
    std::string prompt_;
};

}  // namespace

// A two-word name adds each word separately, split at its first space, so "info" is offered once
// however many names start with it. The set sorts the words and drops repeats.
std::vector<std::string> completion_words() {
    std::set<std::string> words;
    for (const CommandHelp& command : commands()) {
        const std::string name(command.name);
        const std::size_t space = name.find(' ');
        words.insert(space == std::string::npos ? name : name.substr(space + 1));
        if (space != std::string::npos) {
            words.insert(name.substr(0, space));
        }
    }
    return {words.begin(), words.end()};
}

// Every candidate that starts with the word matches, which is every candidate for an empty word.
// The common prefix is cut down against each match; for example, "set" and "stepi" leave "s".
Completion complete(const std::string& word, const std::vector<std::string>& words) {
    Completion found;
    for (const std::string& candidate : words) {
        if (candidate.starts_with(word)) {
            found.matches.push_back(candidate);
        }
    }
    if (!found.matches.empty()) {
        found.common = found.matches.front();
        for (const std::string& match : found.matches) {
            std::size_t n = 0;
            while (n < found.common.size() && n < match.size() && found.common[n] == match[n]) {
                ++n;
            }
            found.common.resize(n);
        }
    }
    return found;
}

// Libedit is used only when standard input is a terminal; otherwise the plain reader is used,
// which keeps no history and offers no completion.
std::unique_ptr<LineReader> make_line_reader(const LineReaderOptions& options) {
    if (::isatty(STDIN_FILENO) == 1) {
        return std::make_unique<EditReader>(options);
    }
    return std::make_unique<PlainReader>(options.wake_fd);
}

}  // namespace vyx_debug
