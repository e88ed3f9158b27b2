#include "rules/Pattern.h"

#include <array>
#include <utility>

#include <re2/re2.h>

namespace {

re2::RE2::Options options() {
    re2::RE2::Options o;  // UTF-8, RE2's syntax
    o.set_log_errors(false);
    return o;
}

}  // namespace

Pattern::Pattern(std::unique_ptr<re2::RE2> compiled) : compiled_(std::move(compiled)) {}

Pattern::~Pattern() = default;

std::unique_ptr<const Pattern> Pattern::compile(std::string_view text, std::string& error) {
    auto compiled = std::make_unique<re2::RE2>(re2::StringPiece(text.data(), text.size()), options());
    if (!compiled->ok()) {
        error = compiled->error();
        return nullptr;
    }
    return std::unique_ptr<const Pattern>(new Pattern(std::move(compiled)));
}

bool Pattern::matchesWhole(std::string_view text) const {
    return re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *compiled_);
}

const Pattern* patternOf(std::string_view text) {
    // The last few patterns, replaced in turn: a rule computes few distinct
    // patterns as a rule, and compiling one costs far more than a match.
    struct Kept {
        std::string text;
        std::unique_ptr<const Pattern> pattern;  // null: not a valid pattern
        bool used = false;
    };
    constexpr std::size_t kKept = 16;
    thread_local std::array<Kept, kKept> kept;
    thread_local std::size_t next = 0;
    for (const Kept& k : kept)
        if (k.used && k.text == text) return k.pattern.get();
    Kept& k = kept[next++ % kKept];
    std::string error;
    k.text = std::string(text);
    k.pattern = Pattern::compile(text, error);
    k.used = true;
    return k.pattern.get();
}
