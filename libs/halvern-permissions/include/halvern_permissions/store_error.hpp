#pragma once

#include <cstdint>
#include <string>

namespace halvern_permissions {

// The error of every grant-store operation. Texts are captured when the error is made: a system
// error as "<description> (os error N)", a JSON error with its line and column.
class StoreError {
  public:
    enum class Kind {
        RelativePath,
        Read,
        Format,
        UnsupportedSchema,
        LockPoisoned,
        GrantMismatch,
        NotPersistent,
        Write,
        InvalidGrantId,
        NotFound,
        SnapshotExpired,
        InvalidPageSize,
        InvalidCursor,
        Lock,
    };

    static StoreError relative_path(std::string path) {
        return StoreError(Kind::RelativePath, std::move(path));
    }
    static StoreError read(std::string text) { return StoreError(Kind::Read, std::move(text)); }
    static StoreError format(std::string text) { return StoreError(Kind::Format, std::move(text)); }
    static StoreError unsupported_schema(std::uint32_t version) {
        StoreError error(Kind::UnsupportedSchema);
        error.number_ = version;
        return error;
    }
    static StoreError write(std::string text) { return StoreError(Kind::Write, std::move(text)); }
    static StoreError invalid_page_size(std::uint64_t requested, std::uint64_t maximum) {
        StoreError error(Kind::InvalidPageSize);
        error.number_ = requested;
        error.maximum_ = maximum;
        return error;
    }
    static StoreError lock(std::string text) { return StoreError(Kind::Lock, std::move(text)); }
    explicit StoreError(Kind kind) : kind_(kind) {}

    Kind kind() const { return kind_; }
    // RelativePath: the path; Read, Format, Write, Lock: the error text.
    const std::string& path() const { return text_; }
    const std::string& text() const { return text_; }
    // UnsupportedSchema: the version read.
    std::uint32_t version() const { return static_cast<std::uint32_t>(number_); }
    // InvalidPageSize: the requested size and the maximum.
    std::uint64_t requested() const { return number_; }
    std::uint64_t maximum() const { return maximum_; }

    std::string message() const;

  private:
    StoreError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
    std::uint64_t number_ = 0;
    std::uint64_t maximum_ = 0;
};

}  // namespace halvern_permissions
