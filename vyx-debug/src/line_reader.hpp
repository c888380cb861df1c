// Where the interactive commands come from: on a terminal, libedit with
// emacs keys, a history kept across sessions and tab completion of command
// words and symbols; otherwise standard input, a line at a time, without a
// prompt. Either returns nothing at the end of input or when `wake_fd`
// becomes readable (a signal that ends the session).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vyx_debug {

struct LineReaderOptions {
    int wake_fd = -1;
    std::string history_path;  // empty: no history file
    std::vector<std::string> commands;
    std::vector<std::string> symbols;
};

class LineReader {
public:
    virtual ~LineReader() = default;
    virtual std::optional<std::string> read(const std::string& prompt) = 0;
};

std::unique_ptr<LineReader> make_line_reader(const LineReaderOptions& options);

// The words completion offers first on a line: every command name.
std::vector<std::string> completion_words();

// The completions of `word`, the word being typed, from `words`, and the
// longest prefix they share.
struct Completion {
    std::vector<std::string> matches;
    std::string common;
};
Completion complete(const std::string& word, const std::vector<std::string>& words);

}  // namespace vyx_debug
