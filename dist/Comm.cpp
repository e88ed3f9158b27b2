/*
 * Packs text into words and builds firstFailure() and any() from the virtual max(), broadcast()
 * and sum(), so both work over whichever Comm is running. The rest is the one-process Comm, where
 * an exchange is a plain copy and point-to-point calls fail.
 */
#include "dist/Comm.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

Comm::Words wordsOfText(const std::string& text) {
    // The byte count comes first, then the bytes rounded up to whole words: 5 bytes take 1 + 2
    // words, zero padded.
    Comm::Words words(1 + (text.size() + 3) / 4, 0);
    words[0] = static_cast<std::uint32_t>(text.size());
    if (!text.empty()) std::memcpy(words.data() + 1, text.data(), text.size());
    return words;
}

std::string textOfWords(const Comm::Words& words) {
    if (words.empty()) return {};
    // Capped by the words present, so a count larger than the message cannot read past its end.
    const std::size_t bytes = std::min<std::size_t>(words[0], (words.size() - 1) * 4);
    return std::string(reinterpret_cast<const char*>(words.data() + 1), bytes);
}

Status Comm::firstFailure(const Status& status) {
    if (!failure().ok()) return failure();
    if (!distributed()) return status;
    // The lowest failing rank tells its message to all.
    const std::uint64_t none = static_cast<std::uint64_t>(size());
    const std::uint64_t mine = status.ok() ? none : static_cast<std::uint64_t>(rank());
    // max over the complement picks the least failing rank.
    std::uint64_t most = 0;
    // With 4 ranks of which 1 and 3 fail, the offers are 0, 3, 0 and 1; the greatest, 3, gives
    // first = 1. If all succeed, first equals none.
    if (Status spoke = max(none - mine, most); !spoke.ok()) return spoke;
    const std::uint64_t first = none - most;
    if (first == none) return Status::success();
    Words words;
    if (first == static_cast<std::uint64_t>(rank())) words = wordsOfText(status.message());
    if (Status spoke = broadcast(words, static_cast<int>(first)); !spoke.ok()) return spoke;
    return Status::failure(textOfWords(words));
}

Status Comm::any(bool flag, bool& result) {
    std::uint64_t count = 0;
    Status spoke = sum(flag ? 1 : 0, count);
    result = count != 0;
    return spoke;
}

Status LocalComm::exchange(const Words& out, const std::vector<std::size_t>& to, Words& in,
                           std::vector<std::size_t>& from) {
    in.assign(out.begin() + static_cast<std::ptrdiff_t>(to[0]), out.begin() + static_cast<std::ptrdiff_t>(to[1]));
    from = {0, in.size()};
    return failure();
}

Status LocalComm::send(int, const Words&) {
    // failed() keeps this status, so later collective calls on this Comm return it too.
    return failed(Status::failure("a run on one process has no rank to send to"));
}

Status LocalComm::receive(int, Words&) {
    return failed(Status::failure("a run on one process has no rank to receive from"));
}

void LocalComm::abort(int status) { std::_Exit(status); }
