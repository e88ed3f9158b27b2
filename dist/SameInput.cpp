/*
 * Flattens a rank's list of file checksums into words, gathers every rank's list, and compares
 * each with rank 0's, file by file. appendFile() writes the record that filesOf() reads back, so
 * the two must change together. Every rank walks the same gathered lists in the same order, so all
 * stop at the same first difference with the same message.
 */
#include "dist/SameInput.h"

#include "values/Text.h"

namespace {

// One file in words: the name's text, the byte count, the checksum, whether it was read.
void appendFile(Comm::Words& words, const FileChecksum& file) {
    const Comm::Words name = wordsOfText(file.name);
    // Counted in words, not bytes, so that filesOf() finds the four fixed words behind the name: a
    // name of 3 words makes a record of 1 + 3 + 4 = 8.
    words.push_back(static_cast<std::uint32_t>(name.size()));
    words.insert(words.end(), name.begin(), name.end());
    appendWide(words, file.bytes);
    words.push_back(file.crc);
    words.push_back(file.read ? 1 : 0);
}

std::vector<FileChecksum> filesOf(const Comm::Words& words) {
    std::vector<FileChecksum> files;
    for (std::size_t at = 0; at < words.size();) {
        FileChecksum file;
        const std::size_t length = words[at++];
        file.name = textOfWords(Comm::Words(words.begin() + static_cast<std::ptrdiff_t>(at),
                                            words.begin() + static_cast<std::ptrdiff_t>(at + length)));
        at += length;
        file.bytes = wideAt(words, at);
        file.crc = words[at + 2];
        file.read = words[at + 3] != 0;
        at += 4;
        files.push_back(std::move(file));
    }
    return files;
}

std::string describe(const FileChecksum& file) {
    if (!file.read) return "could not read it";
    return "read " + plural(file.bytes, "byte");
}

}  // namespace

Status checkSameInput(Comm& comm, const std::vector<FileChecksum>& mine) {
    if (!comm.distributed()) return Status::success();
    Comm::Words words;
    for (const FileChecksum& file : mine) appendFile(words, file);
    std::vector<Comm::Words> all;
    if (Status status = comm.allGather(words, all); !status.ok()) return status;
    const std::vector<FileChecksum> first = filesOf(all[0]);
    for (std::size_t rank = 1; rank < all.size(); ++rank) {
        const std::vector<FileChecksum> files = filesOf(all[rank]);
        // Running to the longer list catches a file missing on either side; the bounds checks must
        // precede the indexing. With 3 files on rank 0 and 2 here, i = 2 reports rank 0's third.
        for (std::size_t i = 0; i < std::max(first.size(), files.size()); ++i) {
            const std::string r = "rank " + std::to_string(rank);
            if (i >= files.size())
                return Status::failure(first[i].name + ": " + r + " did not read it, rank 0 did; every rank must " +
                                       "read the same input and data files");
            if (i >= first.size())
                return Status::failure(files[i].name + ": " + r + " read it, rank 0 did not; every rank must read " +
                                       "the same input and data files");
            const FileChecksum& a = first[i];
            const FileChecksum& b = files[i];
            // A file that neither rank could read passes when the other fields agree.
            if (a.name == b.name && a.bytes == b.bytes && a.crc == b.crc && a.read == b.read) continue;
            if (a.name != b.name)
                return Status::failure(r + " read " + b.name + " where rank 0 read " + a.name +
                                       "; every rank must read the same input and data files");
            // The names are equal by now: a failed read is told first, then equal sizes mean that
            // the checksums differ.
            const std::string how = !a.read || !b.read   ? describe(b) + ", rank 0 " + describe(a)
                                    : a.bytes == b.bytes ? plural(a.bytes, "byte") + " each, not the same"
                                                         : plural(b.bytes, "byte") + ", rank 0 " + grouped(a.bytes);
            return Status::failure(a.name + ": " + r + " read other bytes than rank 0 (" + how +
                                   "); every rank must read the same input and data files");
        }
    }
    return Status::success();
}
