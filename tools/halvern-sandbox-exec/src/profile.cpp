// Reading the rules of a generated profile.
#include "profile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "halvern_macos/seatbelt/fixed_text.hpp"
#include "halvern_path/lexical.hpp"
#include "halvern_sys/try.hpp"
#include "halvern_text/quote.hpp"
#include "sexpr.hpp"

namespace halvern_sandbox_exec {

namespace {

using Result = std::expected<void, ExecError>;
using halvern_macos::seatbelt::base_profile_text;
using halvern_macos::seatbelt::preferences_profile_text;
using halvern_macos::seatbelt::safe_services_profile_text;

// Writes the expression back in profile syntax by recursion: a symbol bare, a string in quotes, a
// regex as #"...", a list in parentheses with one space between items. Text goes between the
// quotes as it stands, with no escaping, so the result is for messages and not for reading back.
// An empty list gives "()".
void render_into(std::string& out, const Expression& expression) {
    switch (expression.type) {
        case Expression::Type::Symbol:
            out += expression.text;
            return;
        case Expression::Type::String:
            out += '"' + expression.text + '"';
            return;
        case Expression::Type::Regex:
            out += "#\"" + expression.text + '"';
            return;
        case Expression::Type::List:
            out += '(';
            for (std::size_t i = 0; i < expression.items.size(); ++i) {
                if (i > 0) {
                    out += ' ';
                }
                render_into(out, expression.items[i]);
            }
            out += ')';
            return;
    }
}

// The form as text for a message, cut short so that one refusal stays one readable line.
std::string render(const Expression& expression) {
    std::string out;
    render_into(out, expression);
    constexpr std::size_t kLimit = 200;
    // The cut comes before the quoting, so the limit counts bytes of the form itself: a form of
    // 250 bytes is cut to 200, gets three dots and is then quoted as 203 bytes.
    if (out.size() > kLimit) {
        out.resize(kLimit);
        out += "...";
    }
    return halvern_text::quote(out);
}

// The common refusal. The caller chooses what the message shows: the rule handlers pass the whole
// form, while `param`, `regex`, `root` and `exclusion` pass just the inner expression they could
// not take.
ExecError unsupported(const Expression& expression) {
    return ExecError::profile(fmt::format("unsupported profile form {}", render(expression)));
}

// A list of exactly `size` items whose first is the symbol `head`.
bool is_form(const Expression& expression, std::string_view head, std::size_t size) {
    // The size is compared before the first item is read. Callers ask for 2 or 3 items, so a match
    // also means that items[0] and items[1] exist.
    return expression.type == Expression::Type::List && expression.items.size() == size &&
           expression.items[0].is_symbol(head);
}

// Unlike `is_form`, this says nothing of the length beyond the head itself, so a caller must check
// the size, or go on to `is_form`, before it reads items[1].
bool has_head(const Expression& expression, std::string_view head) {
    return expression.type == Expression::Type::List && !expression.items.empty() &&
           expression.items[0].is_symbol(head);
}

// Keeps the order in which items were first seen and drops a repeated one silently, so a profile
// may name the same path in several rules. The search is linear.
template <class Item>
void add_unique(std::vector<Item>& items, Item item) {
    if (std::ranges::find(items, item) == items.end()) {
        items.push_back(std::move(item));
    }
}

// Patterns count as equal when their expressions are the same text. Two different expressions that
// match the same names are both kept.
void add_pattern(std::vector<PathPattern>& patterns, PathPattern pattern) {
    if (std::ranges::none_of(patterns, [&pattern](const PathPattern& known) {
            return known.expression() == pattern.expression();
        })) {
        patterns.push_back(std::move(pattern));
    }
}

// The file operation being granted. It selects the list that the granted root joins and also what
// an exclusion means: hidden for Read and Executable, read-only for Write.
enum class Grant { Read, Write, Executable };

// Gathers the rules of one profile. `form` and `fixed_text` are called in the order of the text
// and refuse at once what is wrong in itself; `finish` is called last and makes the checks that
// need all the rules together. Apart from what must directly precede the services text, the order
// of allow and deny rules leaves no trace: each one only adds to a list or sets a flag. After an
// error the rules may be half filled, so the caller must stop there.
class Interpreter {
  public:
    explicit Interpreter(const Definitions& definitions) : definitions_(definitions) {}

    // Takes one `(allow OPERATION ...)` or `(deny OPERATION FILTER)`. The flag is cleared before
    // anything else, so that after this call it can be true only if this very form was a network
    // grant that sets it again.
    Result form(const Expression& form) {
        network_grant_last_ = false;
        if (form.type != Expression::Type::List || form.items.size() < 2 ||
            form.items[1].type != Expression::Type::Symbol) {
            return std::unexpected(unsupported(form));
        }
        const std::string& operation = form.items[1].text;
        // A view into the form's own items, so it must not outlive the form. It is empty for a
        // two-item form such as `(allow network-outbound)`.
        const std::span<const Expression> arguments(form.items.begin() + 2, form.items.end());
        if (form.items[0].is_symbol("allow")) {
            return allow(form, operation, arguments);
        }
        // A deny must have exactly one filter, while an allow may have any number, even none, and
        // leaves that check to its handler.
        if (form.items[0].is_symbol("deny") && arguments.size() == 1) {
            return deny(form, operation, arguments[0]);
        }
        return std::unexpected(unsupported(form));
    }

    // Consumes one of the two fixed texts that may follow here (compared whole); false when the
    // rest of the profile starts with neither.
    bool fixed_text(std::string_view& rest) {
        // Both texts are compared from their second character on, because the caller comes here
        // with the rest of the profile standing at a ';'. Each text must hold at least one
        // character, as substr(1) throws on an empty string.
        const std::string_view preferences = preferences_profile_text().substr(1);
        const std::string_view safe_services = safe_services_profile_text().substr(1);
        bool consumed = false;
        // Each text is taken once. A second copy matches neither branch, so nothing is consumed
        // and the caller refuses the profile.
        if (rest.starts_with(preferences) && !rules_.preferences) {
            rules_.preferences = true;
            rest = rest.substr(preferences.size());
            // The services text counts only directly after the form that completes a network
            // grant: the unrestricted inbound one or the gateway one.
            consumed = true;
        } else if (rest.starts_with(safe_services) && !rules_.safe_services &&
                   network_grant_last_) {
            rules_.safe_services = true;
            rest = rest.substr(safe_services.size());
            consumed = true;
        }
        // Cleared whichever text was found. With a network grant, then the preferences text, then
        // the services text, the last one is no longer directly after the grant and is refused.
        network_grant_last_ = false;
        return consumed;
    }

    // Checks the gathered rules against each other, derives the network mode and hands the rules
    // over. It moves them out of the interpreter, hence the `&&`: nothing may be called on the
    // interpreter afterwards.
    std::expected<ProfileRules, ExecError> finish() && {
        const auto refuse = [](std::string_view why) {
            return std::unexpected(
                ExecError::profile(fmt::format("inconsistent profile: {}", why)));
        };
        // The whole filesystem is granted for both reading and writing or for neither, so the
        // later checks need to look only at `read_everything`.
        if (rules_.read_everything != rules_.write_everything) {
            return refuse("only one of reading and writing is granted on the whole filesystem");
        }
        if (rules_.read_everything && (!rules_.read_roots.empty() || !rules_.write_roots.empty())) {
            return refuse("the whole filesystem and single roots are both granted");
        }
        if (rules_.preferences && !rules_.read_everything) {
            return refuse("preferences are granted with a restricted filesystem");
        }
        if (outbound_all_ != inbound_all_) {
            return refuse("only one direction of the network is granted");
        }
        if (outbound_all_ && rules_.gateway_port) {
            return refuse("the network is both unrestricted and proxied");
        }
        // The check above has ruled out both grants at once, and the one before it a single
        // direction. So both directions give Unrestricted, a gateway port such as 8080 gives
        // Proxied, and neither gives Disabled. The checks below read this mode, so it must be set
        // before them.
        rules_.network = outbound_all_         ? NetworkMode::Unrestricted
                         : rules_.gateway_port ? NetworkMode::Proxied
                                               : NetworkMode::Disabled;
        // The services text must be there exactly when there is a network. Both sides are equal in
        // the two wrong cases: Disabled with the text (true, true), and Proxied or Unrestricted
        // without it (false, false).
        if ((rules_.network == NetworkMode::Disabled) == rules_.safe_services) {
            return refuse("the network services text does not match the network grant");
        }
        if (bind_all_ != connect_all_) {
            return refuse("only one direction of every Unix socket is granted");
        }
        // A removal guard keeps a deny pattern's names where the pattern denies them, which the
        // supervisor holds to by the pattern itself (no directory move may take one out from
        // under it); a guard of a tree that no deny pattern reaches would hold nothing.
        for (const PathPattern& guard : rules_.guarded_patterns) {
            // A guard fits a pattern when either directory lies within the other. For a guard on
            // /a/b, patterns in /a or in /a/b/c fit, and one in /a/c does not.
            const auto kept = [&guard](const PathPattern& pattern) {
                return halvern_path::is_within(pattern.directory(), guard.directory()) ||
                       halvern_path::is_within(guard.directory(), pattern.directory());
            };
            if (std::ranges::none_of(rules_.hidden_patterns, kept) &&
                std::ranges::none_of(rules_.read_only_patterns, kept)) {
                return refuse(fmt::format("the directory guard {} keeps no deny pattern's names",
                                          halvern_text::quote(guard.expression())));
            }
        }
        // A hidden path is neither readable nor writable: listing it as read-only too says less.
        std::erase_if(rules_.read_only_paths, [this](const std::string& path) {
            // Only an identical path is dropped. With /a hidden, a read-only /a goes, but a
            // read-only /a/b stays in the list.
            return std::ranges::find(rules_.hidden_paths, path) != rules_.hidden_paths.end();
        });
        // The same for patterns, compared by their expressions as in `add_pattern`.
        std::erase_if(rules_.read_only_patterns, [this](const PathPattern& pattern) {
            return std::ranges::any_of(rules_.hidden_patterns,
                                       [&pattern](const PathPattern& hidden) {
                                           return hidden.expression() == pattern.expression();
                                       });
        });
        // One flag can stand for both directions here, since the two were found equal above.
        rules_.all_unix_sockets = bind_all_;
        const bool socket_rules = rules_.all_unix_sockets || !rules_.unix_socket_paths.empty();
        // The `system-socket` rule and the rules that name sockets need each other: sockets
        // without the domain are refused, and so is the domain without a single socket rule.
        if (socket_rules != rules_.unix_sockets) {
            return refuse("Unix-socket rules and the Unix socket domain do not go together");
        }
        if (socket_rules && rules_.network == NetworkMode::Disabled) {
            return refuse("Unix-socket rules are granted with a disabled network");
        }
        // The explicit move is needed because a member, unlike a local variable, is copied by a
        // plain return.
        return std::move(rules_);
    }

  private:
    // `(param "NAME")`: the definition's value, which must be an absolute path.
    std::expected<std::string, ExecError> param(const Expression& expression) {
        if (!is_form(expression, "param", 2) ||
            expression.items[1].type != Expression::Type::String) {
            return std::unexpected(unsupported(expression));
        }
        const std::string& name = expression.items[1].text;
        const auto found = definitions_.find(name);
        if (found == definitions_.end()) {
            return std::unexpected(ExecError::profile(
                fmt::format("profile parameter {} has no definition", halvern_text::quote(name))));
        }
        // The value is judged as it was given, before it is normalised: "data/x" and "/a/../b" are
        // both refused.
        if (!found->second.starts_with('/') ||
            halvern_path::contains_parent_traversal(found->second)) {
            return std::unexpected(ExecError::profile(
                fmt::format("profile parameter {} is not an absolute path without \"..\": {}",
                            halvern_text::quote(name), halvern_text::quote(found->second))));
        }
        // The lists compare paths as plain strings, so duplicates and hidden paths are recognised
        // only because every path is brought to one spelling here.
        return halvern_path::normalize_lexical_path(found->second);
    }

    // Takes `(regex #"...")`. A plain string in that place is refused, and an error from parsing
    // the pattern goes to the caller unchanged.
    std::expected<PathPattern, ExecError> regex(const Expression& expression) {
        if (!is_form(expression, "regex", 2) ||
            expression.items[1].type != Expression::Type::Regex) {
            return std::unexpected(unsupported(expression));
        }
        return PathPattern::parse(expression.items[1].text);
    }

    // `(subpath (param ..))` or `(literal (param ..))`.
    std::expected<Root, ExecError> root(const Expression& expression) {
        // The distinction between one path and a whole tree is kept in the Root. A caller that
        // stores only the path loses it and must decide first whether that is acceptable.
        const bool literal = is_form(expression, "literal", 2);
        if (!literal && !is_form(expression, "subpath", 2)) {
            return std::unexpected(unsupported(expression));
        }
        return Root{HALVERN_TRY(param(expression.items[1])), literal};
    }

    // One `(require-not ...)` of a grant: what it leaves out is hidden (from a read or an
    // executable grant) or made read-only (from a write grant).
    Result exclusion(const Expression& expression, Grant grant) {
        if (!is_form(expression, "require-not", 2)) {
            return std::unexpected(unsupported(expression));
        }
        const Expression& filter = expression.items[1];
        // Tested by the head alone, so that a malformed regex is reported by `regex` itself
        // instead of being tried as a root.
        if (has_head(filter, "regex")) {
            auto pattern = HALVERN_TRY(regex(filter));
            add_pattern(grant == Grant::Write ? rules_.read_only_patterns : rules_.hidden_patterns,
                        std::move(pattern));
            return {};
        }
        auto excluded = HALVERN_TRY(root(filter));
        // A literal exclusion is kept as the whole tree: stricter, never looser.
        add_unique(grant == Grant::Write ? rules_.read_only_paths : rules_.hidden_paths,
                   std::move(excluded.path));
        return {};
    }

    // Each argument is `(require-all TARGET (require-not ...) ...)`. Its target becomes a root and
    // its exclusions join lists that hold for the whole profile, not just for that root. For
    // example, reading A without B adds A to the read roots and B to the hidden paths. A grant
    // with no argument is refused, not taken as a grant of everything.
    Result filesystem_grant(const Expression& form, Grant grant,
                            std::span<const Expression> arguments) {
        if (arguments.empty()) {
            return std::unexpected(unsupported(form));
        }
        for (const Expression& argument : arguments) {
            if (!has_head(argument, "require-all") || argument.items.size() < 2) {
                return std::unexpected(unsupported(form));
            }
            const Expression& target = argument.items[1];
            // A subpath with a string written in place is the form for the whole filesystem; a
            // root given by a parameter has a list there, `(param ...)`, and takes the other
            // branch.
            const bool whole =
                is_form(target, "subpath", 2) && target.items[1].type == Expression::Type::String;
            if (whole) {
                // The string must be "/" and the grant's only argument, and there is no
                // whole-filesystem form for executables.
                if (target.items[1].text != "/" || arguments.size() != 1 ||
                    grant == Grant::Executable) {
                    return std::unexpected(unsupported(form));
                }
                bool& everything =
                    grant == Grant::Read ? rules_.read_everything : rules_.write_everything;
                everything = true;
            } else {
                auto granted = HALVERN_TRY(root(target));
                if (grant == Grant::Executable) {
                    // Executable roots are stored as bare paths that stand for trees, so accepting
                    // a literal would widen a grant of one file to everything below that path.
                    if (granted.literal) {
                        return std::unexpected(unsupported(form));
                    }
                    add_unique(rules_.executable_roots, std::move(granted.path));
                } else {
                    add_unique(grant == Grant::Read ? rules_.read_roots : rules_.write_roots,
                               std::move(granted));
                }
            }
            // Items 0 and 1 are the head and the target; all that follow must be exclusions. With
            // none, the root is granted whole.
            for (std::size_t i = 2; i < argument.items.size(); ++i) {
                HALVERN_TRY(exclusion(argument.items[i], grant));
            }
        }
        return {};
    }

    // Takes three shapes: no filter for one whole direction, `(remote ip "localhost:PORT")` for
    // the gateway, and `remote` or `local` with `unix-socket` for Unix sockets. Which of them may
    // stand together is left to `finish`.
    Result network_grant(const Expression& form, std::string_view operation,
                         std::span<const Expression> arguments) {
        if (arguments.empty()) {
            bool& flag = operation == "network-outbound" ? outbound_all_ : inbound_all_;
            // A bare `network-bind` is refused before the flag chosen above matters to it, and
            // granting the same direction a second time is refused as well.
            if (operation == "network-bind" || flag) {
                return std::unexpected(unsupported(form));
            }
            flag = true;
            // Only the inbound grant opens the way for the services text, so the pair must come as
            // outbound, inbound, text. With inbound first, the outbound form clears the flag again
            // and the text is refused.
            network_grant_last_ = operation == "network-inbound";
            return {};
        }
        if (arguments.size() != 1 || operation == "network-inbound") {
            return std::unexpected(unsupported(form));
        }
        const Expression& filter = arguments[0];
        // Inbound has been turned away above, so "local" here means `network-bind`.
        const std::string_view direction = operation == "network-outbound" ? "remote" : "local";
        if (operation == "network-outbound" && is_form(filter, "remote", 3) &&
            filter.items[1].is_symbol("ip") && filter.items[2].type == Expression::Type::String) {
            auto port = gateway_port(filter.items[2].text);
            // One gateway port per profile: a second one is refused even when it is the same
            // number.
            if (!port || rules_.gateway_port) {
                return std::unexpected(unsupported(form));
            }
            rules_.gateway_port = *port;
            network_grant_last_ = true;
            return {};
        }
        // The size is tested before items[1] is read. Two items mean every Unix socket, three mean
        // the sockets below one path.
        if (!has_head(filter, direction) || filter.items.size() < 2 ||
            !filter.items[1].is_symbol("unix-socket") || filter.items.size() > 3) {
            return std::unexpected(unsupported(form));
        }
        if (filter.items.size() == 2) {
            bool& flag = direction == "remote" ? connect_all_ : bind_all_;
            if (flag) {
                return std::unexpected(unsupported(form));
            }
            flag = true;
            return {};
        }
        auto socket = root(filter.items[2]);
        // Only a tree is accepted, as the list keeps the path alone. An error from `root`, such as
        // a parameter without a definition, is passed on because it says more than the whole form
        // would.
        if (!socket || socket->literal) {
            return socket ? std::unexpected(unsupported(form)) : std::unexpected(socket.error());
        }
        // Connecting and binding share this list, so a path granted for both is held once.
        add_unique(rules_.unix_socket_paths, std::move(socket->path));
        return {};
    }

    // "localhost:PORT" with a decimal port from 1 to 65535.
    static std::optional<std::uint16_t> gateway_port(std::string_view text) {
        constexpr std::string_view kHost = "localhost:";
        if (!text.starts_with(kHost)) {
            return std::nullopt;
        }
        const std::string_view digits = text.substr(kHost.size());
        unsigned value = 0;
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // The emptiness test must come before front(). Requiring `end` to be the end of the text
        // refuses "80a", where parsing stops after 80; the leading-zero test refuses "080", so
        // each port has one spelling; the range test refuses "65536".
        if (digits.empty() || digits.size() > 5 || digits.front() == '0' || error != std::errc{} ||
            end != digits.data() + digits.size() || value == 0 || value > 65535) {
            return std::nullopt;
        }
        return static_cast<std::uint16_t>(value);
    }

    // Sends each operation to its handler with the whole form, which is there for the message. An
    // unknown operation is refused, so a rule is never skipped silently.
    Result allow(const Expression& form, std::string_view operation,
                 std::span<const Expression> arguments) {
        if (operation == "file-read*") {
            return filesystem_grant(form, Grant::Read, arguments);
        }
        if (operation == "file-write*") {
            return filesystem_grant(form, Grant::Write, arguments);
        }
        if (operation == "file-map-executable") {
            return filesystem_grant(form, Grant::Executable, arguments);
        }
        if (operation == "network-outbound" || operation == "network-inbound" ||
            operation == "network-bind") {
            return network_grant(form, operation, arguments);
        }
        // Only the AF_UNIX domain may be opened, and only once: the last condition turns a
        // repeated rule into a refusal.
        if (operation == "system-socket" && arguments.size() == 1 &&
            is_form(arguments[0], "socket-domain", 2) &&
            arguments[0].items[1].is_symbol("AF_UNIX") && !rules_.unix_sockets) {
            rules_.unix_sockets = true;
            return {};
        }
        return std::unexpected(unsupported(form));
    }

    Result deny(const Expression& form, std::string_view operation, const Expression& filter) {
        const bool reads = operation == "file-read*";
        // Denying any of these three write operations makes the target read-only as a whole; which
        // of them it was is not recorded.
        const bool writes = operation == "file-write*" || operation == "file-write-create" ||
                            operation == "file-write-unlink";
        if (!reads && !writes) {
            return std::unexpected(unsupported(form));
        }
        if (has_head(filter, "regex")) {
            auto pattern = HALVERN_TRY(regex(filter));
            add_pattern(reads ? rules_.hidden_patterns : rules_.read_only_patterns,
                        std::move(pattern));
            return {};
        }
        // A denial of creation is accepted only with a regex. A literal filter is not accepted
        // here, so dropping the Root's flag below loses nothing.
        if (is_form(filter, "subpath", 2) && operation != "file-write-create") {
            auto denied = HALVERN_TRY(root(filter));
            add_unique(reads ? rules_.hidden_paths : rules_.read_only_paths,
                       std::move(denied.path));
            return {};
        }
        // The three-item size is what lets `directory_guard` read items 1 and 2 without a check of
        // its own.
        if (operation == "file-write-unlink" && is_form(filter, "require-all", 3)) {
            return directory_guard(form, filter);
        }
        return std::unexpected(unsupported(form));
    }

    // `(require-all (vnode-type DIRECTORY) X)` or `(require-all X (vnode-type DIRECTORY))`,
    // X a regex or a literal parameter.
    Result directory_guard(const Expression& form, const Expression& filter) {
        const auto is_directory_type = [](const Expression& e) {
            return is_form(e, "vnode-type", 2) && e.items[1].is_symbol("DIRECTORY");
        };
        // Points into the form's items, and so is used only within this call.
        const Expression* target = nullptr;
        if (is_directory_type(filter.items[1])) {
            target = &filter.items[2];
        } else if (is_directory_type(filter.items[2])) {
            target = &filter.items[1];
        } else {
            return std::unexpected(unsupported(form));
        }
        // A regex is taken only when it comes after the vnode-type item; in front of it, it fails
        // the literal test below and the form is refused. A literal may stand on either side.
        if (has_head(*target, "regex") && target == &filter.items[2]) {
            add_pattern(rules_.guarded_patterns, HALVERN_TRY(regex(*target)));
            return {};
        }
        if (!is_form(*target, "literal", 2)) {
            return std::unexpected(unsupported(form));
        }
        add_unique(rules_.guarded_directories, HALVERN_TRY(root(*target)).path);
        return {};
    }

    // Held by reference, so the definitions must outlive the interpreter.
    const Definitions& definitions_;
    ProfileRules rules_;
    // These four record grants made without a path or port, one per direction. They stay apart
    // until `finish`, because the second direction may come in a later form.
    bool outbound_all_ = false;
    bool inbound_all_ = false;
    bool bind_all_ = false;
    bool connect_all_ = false;
    // The safe-services text follows the network grant directly.
    bool network_grant_last_ = false;
};

}  // namespace

// Checks the fixed base text, then walks the rest form by form and stops at the first error.
// Nothing is ignored on the way: each piece is a form the interpreter takes, one of the two fixed
// texts, or a refusal.
std::expected<ProfileRules, ExecError> parse_profile(std::string_view text,
                                                     const Definitions& definitions) {
    const std::string_view base = base_profile_text();
    // The base must be followed by a newline, so the base text alone is refused too. The size test
    // keeps the index after it within the text.
    if (!text.starts_with(base) || text.size() == base.size() || text[base.size()] != '\n') {
        return std::unexpected(
            ExecError::profile("the profile does not start with the fixed base text"));
    }
    Interpreter interpreter(definitions);
    ExpressionReader reader(text, base.size() + 1);
    while (!reader.at_end()) {
        std::string_view rest = reader.rest();
        if (rest.starts_with(';')) {
            // `rest` is a copy of the reader's view, which `fixed_text` shortens without moving
            // the reader. The difference in length, 300 bytes for a text of 300, is what the
            // reader must then skip, or it would meet the same text again.
            const std::size_t before = rest.size();
            if (!interpreter.fixed_text(rest)) {
                return std::unexpected(ExecError::profile(
                    fmt::format("unexpected comment or fixed text at byte {} of the profile",
                                reader.position())));
            }
            reader.skip(before - rest.size());
            continue;
        }
        // The form lives for this one round of the loop, so the interpreter must not keep views or
        // pointers into it.
        const Expression form = HALVERN_TRY(reader.read());
        HALVERN_TRY(interpreter.form(form));
    }
    return std::move(interpreter).finish();
}

}  // namespace halvern_sandbox_exec
