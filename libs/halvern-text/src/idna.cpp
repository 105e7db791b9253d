// UTS #46 ToASCII of one label, through ICU's UIDNA.
#include "halvern_text/idna.hpp"

#include <unicode/uidna.h>

#include <memory>

#include "halvern_text/utf8.hpp"

namespace halvern_text {

namespace {

// Lets unique_ptr release the object through ICU's C close function.
struct CloseIdna {
    void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// Opened once: a UIDNA object is immutable, so every thread may use the same one.
const UIDNA* uts46() {
    // Initialisation of a static local runs once even when threads race to the first call. A
    // failed open is kept as null, and to_a_label then refuses every label.
    static const std::unique_ptr<UIDNA, CloseIdna> idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* opened = uidna_openUTS46(UIDNA_USE_STD3_RULES | UIDNA_CHECK_BIDI |
                                            UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII,
                                        &status);
        return std::unique_ptr<UIDNA, CloseIdna>(U_SUCCESS(status) ? opened : nullptr);
    }();
    return idna.get();
}

}  // namespace

std::optional<std::string> to_a_label(std::string_view label) {
    const UIDNA* idna = uts46();
    // The size limit keeps the buffer length below within int32_t, the type ICU takes.
    if (idna == nullptr || !is_valid_utf8(label) || label.size() > INT32_MAX - 8) {
        return std::nullopt;
    }
    std::string out(label.size() + 8, '\0');
    // On overflow ICU reports the full length needed, so the second attempt has a buffer of that
    // size. "bücher" is 7 bytes and gets 15, enough for the 13 of its A-label at once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        UErrorCode status = U_ZERO_ERROR;
        const int32_t length =
            uidna_labelToASCII_UTF8(idna, label.data(), static_cast<int32_t>(label.size()),
                                    out.data(), static_cast<int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(length), '\0');
            continue;
        }
        // Broken IDNA rules are reported in info.errors while status still says success, so both
        // need checking.
        if (U_FAILURE(status) || info.errors != 0) {
            return std::nullopt;
        }
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
    return std::nullopt;
}

}  // namespace halvern_text
