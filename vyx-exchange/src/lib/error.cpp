// Messages of the exchange module's error.
#include "vyx_exchange/error.hpp"

#include <fmt/format.h>

namespace vyx_exchange {

std::string ExchangeError::message() const {
    if (const auto* tile = std::get_if<Tile>(&kind_)) {
        return fmt::format("logical tile {} is out of range", tile->logical);
    }
    return fmt::format("exchange schedule is not encodable: {}", std::get<Schedule>(kind_).operand);
}

}  // namespace vyx_exchange
