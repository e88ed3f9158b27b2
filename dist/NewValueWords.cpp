/*
 * Writes a computed value as a kind word and its payload, reads it back into another pool, and
 * hashes it by content rather than by id. Writer and reader must keep the same layout, since only
 * the kind and the length tell where a value ends.
 */
#include "dist/NewValueWords.h"

#include <bit>
#include <cstring>
#include <string>

namespace {

// The kinds, the first word of a value.
constexpr std::uint32_t kInteger = 0, kFloat = 1, kString = 2;

}  // namespace

void appendNewValue(Comm::Words& words, const CellPool& pool, CellId id) {
    Number number;
    if (pool.numberAt(id, number)) {
        words.push_back(number.isFloat() ? kFloat : kInteger);
        appendWide(words, static_cast<std::uint64_t>(number.bits()));
        return;
    }
    // A string: its byte count, then its bytes four to a word.
    const std::string_view text = pool.stringAt(id);
    words.push_back(kString);
    words.push_back(static_cast<std::uint32_t>(text.size()));
    const std::size_t first = words.size();
    // Rounded up to whole words with zeros after the text: 5 bytes take two, so that string takes
    // four words in all.
    words.resize(first + (text.size() + 3) / 4, 0);
    if (!text.empty()) std::memcpy(words.data() + first, text.data(), text.size());
}

CellId readNewValue(const Comm::Words& words, std::size_t& at, CellPool& pool) {
    const std::uint32_t kind = words[at++];
    if (kind != kString) {
        const auto bits = static_cast<std::int64_t>(wideAt(words, at));
        at += 2;
        // The bits are reinterpreted, not converted, so a float arrives without rounding.
        return pool.numberId(kind == kFloat ? Number::real(std::bit_cast<double>(bits)) : Number::integer(bits));
    }
    const std::size_t length = words[at++];
    std::string text(length, '\0');
    if (length != 0) std::memcpy(text.data(), words.data() + at, length);
    // Skips the padding too, by the writer's rounding, so that at lands on the next value's kind.
    at += (length + 3) / 4;
    return pool.stringId(text);
}

std::uint64_t newValueHash(const CellPool& pool, CellId id) {
    // The kind enters the hash as well, so an integer and a float with equal bits hash
    // differently.
    Number number;
    if (pool.numberAt(id, number))
        return (static_cast<std::uint64_t>(number.bits()) * 0x9e3779b97f4a7c15ull) ^ (number.isFloat() ? 3 : 1);
    // FNV-1a over the bytes, kept apart from the numbers' hashes.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const unsigned char c : pool.stringAt(id)) h = (h ^ c) * 0x100000001b3ULL;
    return (h * 0x9e3779b97f4a7c15ull) ^ 5;
}
