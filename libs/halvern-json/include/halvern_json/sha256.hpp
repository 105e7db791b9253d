#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "halvern_json/sink.hpp"

namespace halvern_json {

using Sha256Digest = std::array<std::uint8_t, 32>;

// A sink that feeds every write into a SHA-256 computation, so a digest of JSON text can be
// taken without ever holding the text. Writes never fail.
class Sha256Sink final : public Sink {
  public:
    Sha256Sink();
    ~Sha256Sink() override;
    Sha256Sink(const Sha256Sink&) = delete;
    Sha256Sink& operator=(const Sha256Sink&) = delete;

    bool write(std::string_view bytes) override;
    // The digest of everything written so far. The sink is spent afterwards.
    Sha256Digest finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// SHA-256 of one byte string.
Sha256Digest sha256(std::string_view bytes);

// The same digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace halvern_json
