/*
 * Gives paths an owning key and a hash built on their significant components, so spellings that
 * differ only in "." or extra separators count as one. A key copies its text and may outlive the
 * path it came from. The hash can be computed from a key or straight from the path text, and the
 * two must agree.
 */
#include "halvern_path/native_key.hpp"

#include "halvern_path/hash.hpp"
#include "halvern_path/lexical.hpp"

namespace halvern_path::native {

NativeComponentKey component_key(const Component& component) {
    const bool has_text =
        component.kind == ComponentKind::Prefix || component.kind == ComponentKind::Name;
    return {component.kind, has_text ? std::string(component.text) : std::string()};
}

bool components_equal(const Component& a, const Component& b) {
    if (a.kind != b.kind) {
        return false;
    }
    const bool has_text = a.kind == ComponentKind::Prefix || a.kind == ComponentKind::Name;
    // Kinds without text are equal by kind alone; the text of such a component is not looked at.
    return !has_text || a.text == b.text;
}

NativePathKey::NativePathKey(std::string_view path) {
    for (const Component& c : significant_components(path)) {
        components_.push_back(component_key(c));
    }
}

std::size_t hash_value(const NativePathKey& key) {
    std::size_t seed = key.components().size();
    for (const NativeComponentKey& c : key.components()) {
        hash_combine(seed, static_cast<std::size_t>(c.kind));
        hash_combine(seed, std::hash<std::string>{}(c.text));
    }
    return seed;
}

// Must mix the same values in the same order as hash_value: the component count as seed, then kind
// and text for each component. It saves the string copies a key would make, so a change to one
// function needs the same change in the other.
std::size_t hash_native_path(std::string_view path) {
    const auto components = significant_components(path);
    std::size_t seed = components.size();
    for (const Component& c : components) {
        const bool has_text = c.kind == ComponentKind::Prefix || c.kind == ComponentKind::Name;
        hash_combine(seed, static_cast<std::size_t>(c.kind));
        // std::hash of a string and of a view of the same bytes agree.
        hash_combine(seed, std::hash<std::string_view>{}(has_text ? c.text : std::string_view()));
    }
    return seed;
}

}  // namespace halvern_path::native
