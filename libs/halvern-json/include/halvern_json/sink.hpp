#pragma once

#include <string>
#include <string_view>

namespace halvern_json {

// Where the writer puts its bytes. A sink either takes a whole write or refuses it; a refused
// write stops the writer, so a size-limited sink never receives a truncated value.
class Sink {
  public:
    virtual ~Sink() = default;
    // Takes all of `bytes` and returns true, or takes nothing and returns false.
    virtual bool write(std::string_view bytes) = 0;
};

// Appends to a string it does not own; never refuses.
class StringSink final : public Sink {
  public:
    explicit StringSink(std::string& out) : out_(out) {}
    bool write(std::string_view bytes) override {
        out_.append(bytes);
        return true;
    }

  private:
    std::string& out_;
};

}  // namespace halvern_json
