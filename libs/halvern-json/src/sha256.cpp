#include "halvern_json/sha256.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace halvern_json {

struct Sha256Sink::State {
    EVP_MD_CTX* context = nullptr;
    ~State() { EVP_MD_CTX_free(context); }
};

namespace {

// The digest must never silently change, so an OpenSSL failure (only possible when memory runs
// out) ends the process instead of yielding a wrong grant id.
void require(int ok) {
    if (ok != 1) {
        std::abort();
    }
}

}  // namespace

Sha256Sink::Sha256Sink() : state_(std::make_unique<State>()) {
    state_->context = EVP_MD_CTX_new();
    require(state_->context != nullptr ? 1 : 0);
    require(EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr));
}

Sha256Sink::~Sha256Sink() = default;

bool Sha256Sink::write(std::string_view bytes) {
    require(EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()));
    return true;
}

Sha256Digest Sha256Sink::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    require(EVP_DigestFinal_ex(state_->context, digest.data(), &length));
    require(length == digest.size() ? 1 : 0);
    return digest;
}

Sha256Digest sha256(std::string_view bytes) {
    Sha256Sink sink;
    sink.write(bytes);
    return sink.finish();
}

std::string sha256_hex(std::string_view bytes) {
    constexpr std::string_view digits = "0123456789abcdef";
    std::string text;
    text.reserve(64);
    for (const std::uint8_t byte : sha256(bytes)) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0xF]);
    }
    return text;
}

}  // namespace halvern_json
