#include "dist/RankedOutput.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "app/SharedOutput.h"
#include "app/TextLayout.h"
#include "values/Row.h"
#include "values/Text.h"

namespace {

// Rows of a split relation a rank sends rank 0 at a time.
constexpr std::size_t kMergeRows = std::size_t{1} << 15;

// A chunk of a rank's share of a split relation, as it travels to rank 0:
// the row count n, the n rows, n + 1 offsets of each row's text in the text
// that follows, then the text (formatted where the rows are, so that every
// rank formats its own share).
void appendChunkText(Comm::Words& chunk, std::size_t rows, const std::string& text,
                     const std::vector<std::uint32_t>& ends) {
    chunk[0] = static_cast<std::uint32_t>(rows);
    chunk.push_back(0);
    chunk.insert(chunk.end(), ends.begin(), ends.end());
    const std::size_t at = chunk.size();
    chunk.resize(at + (text.size() + 3) / 4);
    std::memcpy(chunk.data() + at, text.data(), text.size());
}

// The rows of one rank's share of a split relation, in value order: the
// local runs on rank 0, chunks from the rank elsewhere.
struct MergeSource {
    const Relation* local = nullptr;  // on rank 0
    std::size_t run = 0, row = 0;
    Comm* comm = nullptr;  // elsewhere: the rank it comes from
    int from = 0;
    Comm::Words chunk;
    std::size_t rows = 0, next = 0;  // in the chunk: its rows, the next one
    bool done = false;
    Status received;  // a failure to receive ends the source

    // The next row, or null when there is none.
    const CellId* head(std::uint32_t width) {
        if (done) return nullptr;
        if (local != nullptr) {
            while (run < local->runCount() && row == local->runRows(run)) {
                ++run;
                row = 0;
            }
            if (run == local->runCount()) done = true;
            return done ? nullptr : local->runData(run) + row * width;
        }
        if (next == rows) {
            received = comm->receive(from, chunk);
            if (!received.ok()) chunk.clear();
            next = 0;
            rows = chunk.empty() ? 0 : chunk[0];
            if (rows == 0) done = true;
        }
        return done ? nullptr : rowAt(next, width);
    }
    // In a chunk: row i, and the text of rows [first, last).
    const CellId* rowAt(std::size_t i, std::uint32_t width) const { return chunk.data() + 1 + i * width; }
    std::string_view textOf(std::size_t first, std::size_t last, std::uint32_t width) const {
        const std::uint32_t* ends = chunk.data() + 1 + rows * width;
        const char* bytes = reinterpret_cast<const char*>(ends + rows + 1);
        return std::string_view(bytes + ends[first], ends[last] - ends[first]);
    }
    void pop() {
        if (local != nullptr)
            ++row;
        else
            ++next;
    }
};

// For a merge of a few sorted sources: the least of the heads offered and
// the least of the others. The least source's rows can be taken for as long
// as they come before `second` (all of them when it is null).
struct LeastTwo {
    std::uint32_t width;
    const CellId* best = nullptr;
    const CellId* second = nullptr;
    std::size_t source = 0;
    void offer(const CellId* row, std::size_t from) {
        if (best == nullptr || rowBefore(row, best, width)) {
            second = best;
            best = row;
            source = from;
        } else if (second == nullptr || rowBefore(row, second, width)) {
            second = row;
        }
    }
    bool beforeSecond(const CellId* row) const { return second == nullptr || rowBefore(row, second, width); }
};

// The relations on several ranks: rank 0 writes each relation held whole as
// one process would; of a split one, the header, then every rank's rows
// merged in value order as they come, chunk by chunk from each rank, so no
// rank holds more than its own share and a few chunks.
Status writeRelationsOnRanks(const std::vector<const Relation*>& inOrder, const CellPool& cells, WorkerPool& workers,
                             OutputFile& output, const SplitOutput& ranks) {
    Comm& comm = *ranks.comm;
    auto isSplit = [&](const Relation* relation) {
        return std::find(ranks.split.begin(), ranks.split.end(), relation) != ranks.split.end();
    };
    if (comm.rank() != 0) {
        // Each chunk waits in send() until rank 0 takes it; an empty one ends the relation.
        for (const Relation* relation : inOrder) {
            if (!isSplit(relation)) continue;
            const std::uint32_t width = relation->arity();
            const Layout layout;
            Comm::Words chunk{0};
            std::string text;
            std::vector<std::uint32_t> ends;
            std::size_t rows = 0;
            auto send = [&] {
                appendChunkText(chunk, rows, text, ends);
                Status sent = comm.send(0, chunk);
                chunk.assign(1, 0);
                text.clear();
                ends.clear();
                rows = 0;
                return sent;
            };
            for (std::size_t run = 0; run < relation->runCount(); ++run)
                for (std::size_t i = 0; i < relation->runRows(run); ++i) {
                    const CellId* row = relation->runData(run) + i * width;
                    chunk.insert(chunk.end(), row, row + width);
                    layout.row(text, row, width, cells);
                    ends.push_back(static_cast<std::uint32_t>(text.size()));
                    if (++rows != kMergeRows) continue;
                    if (Status status = send(); !status.ok()) return status;
                }
            if (rows != 0) {
                if (Status status = send(); !status.ok()) return status;
            }
            if (Status status = comm.send(0, Comm::Words{}); !status.ok()) return status;
        }
        return Status::success();
    }
    std::vector<const Relation*> whole;
    const Layout layout;
    for (const Relation* relation : inOrder) {
        if (!isSplit(relation)) {
            whole.push_back(relation);
            continue;
        }
        writeRelations(whole, layout, cells, workers, output);
        whole.clear();
        const std::uint32_t width = relation->arity();
        std::vector<MergeSource> sources(static_cast<std::size_t>(comm.size()));
        sources[0].local = relation;
        for (int r = 1; r < comm.size(); ++r) {
            sources[static_cast<std::size_t>(r)].comm = &comm;
            sources[static_cast<std::size_t>(r)].from = r;
        }
        std::string text;
        layout.header(text, *relation);
        for (;;) {
            // The least head among the ranks' next rows, and the least of
            // the others: few ranks, so a scan. Rows of one rank run on
            // until they pass the others' least (a split relation keyed by a
            // column keeps that column's rows together on one rank), and a
            // run from another rank is one copy of its text.
            LeastTwo heads{width};
            for (std::size_t r = 0; r < sources.size(); ++r) {
                if (const CellId* row = sources[r].head(width)) heads.offer(row, r);
                if (!sources[r].received.ok()) return sources[r].received;
            }
            if (heads.best == nullptr) break;
            MergeSource* least = &sources[heads.source];
            if (least->local != nullptr) {
                for (const CellId* row = heads.best; row != nullptr && heads.beforeSecond(row);
                     row = least->head(width)) {
                    layout.row(text, row, width, cells);
                    least->pop();
                }
            } else {
                const std::size_t first = least->next;
                do least->pop();
                while (least->next < least->rows && heads.beforeSecond(least->rowAt(least->next, width)));
                text += least->textOf(first, least->next, width);
            }
            if (text.size() >= (std::size_t{1} << 20)) {
                output.write(text);
                text.clear();
            }
        }
        layout.close(text);
        output.write(text);
    }
    writeRelations(whole, layout, cells, workers, output);
    return Status::success();
}

// The length of every value's text, by id (UINT8_MAX: look it up), so
// that a row's length costs a few additions (Layout::row).
class TextLengths {
public:
    explicit TextLengths(const CellPool& cells) : cells_(cells), lengths_(cells.size()) {
        for (CellId id = 0; id < lengths_.size(); ++id)
            lengths_[id] = static_cast<std::uint8_t>(std::min<std::size_t>(cells.cell(id).printedLength(), 255));
    }
    std::size_t row(const CellId* row, std::uint32_t width) const {
        std::size_t length = width == 0 ? 1 : width;  // the commas and the line feed
        for (std::uint32_t k = 0; k < width; ++k)
            length += lengths_[row[k]] != 255 ? lengths_[row[k]] : cells_.cell(row[k]).printedLength();
        return length;
    }

private:
    const CellPool& cells_;
    std::vector<std::uint8_t> lengths_;
};

// A finished relation's rows in output order, by number across its runs.
class OrderedRows {
public:
    explicit OrderedRows(const Relation& relation) : relation_(&relation), width_(relation.arity()) {
        starts_.push_back(0);
        for (std::size_t run = 0; run < relation.runCount(); ++run)
            starts_.push_back(starts_.back() + relation.runRows(run));
    }
    std::size_t size() const { return starts_.back(); }
    const CellId* at(std::size_t i) const {
        const std::size_t run =
            static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), i) - starts_.begin()) - 1;
        return relation_->runData(run) + (i - starts_[run]) * width_;
    }
    // How many rows follow row i in its run.
    std::size_t leftInRun(std::size_t i) const {
        const std::size_t run =
            static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), i) - starts_.begin()) - 1;
        return starts_[run + 1] - i - 1;
    }
    // The first row number whose row is not before `row`.
    std::size_t lowerBound(const CellId* row) const {
        std::size_t lo = 0, hi = size();
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (rowBefore(at(mid), row, width_))
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    }
    template <class Fn>
    void forEach(std::size_t lo, std::size_t hi, Fn&& fn) const {
        for (std::size_t run = 0; run < relation_->runCount() && lo < hi; ++run) {
            if (starts_[run + 1] <= lo) continue;
            const CellId* data = relation_->runData(run);
            for (std::size_t i = lo; i < std::min(hi, starts_[run + 1]); ++i) fn(data + (i - starts_[run]) * width_);
            lo = std::min(hi, starts_[run + 1]);
        }
    }

private:
    const Relation* relation_;
    std::uint32_t width_;
    std::vector<std::size_t> starts_;
};

// Text on its way to the shared file, written at its place in pieces.
class PlacedText {
public:
    PlacedText(SharedOutput& part, std::uint64_t at) : part_(part), at_(at) {}
    std::string text;
    void flushIfFull() {
        if (text.size() >= (std::size_t{1} << 20)) flush();
    }
    void flush() {
        part_.writeAt(at_, text.data(), text.size());
        at_ += text.size();
        written_ += text.size();
        text.clear();
    }
    std::uint64_t written() const { return written_ + text.size(); }

private:
    SharedOutput& part_;
    std::uint64_t at_;
    std::uint64_t written_ = 0;
};

// Rows of a split relation's range a rank sends the range's writer at a time.
constexpr std::size_t kShareRows = std::size_t{1} << 16;

// Samples of its rows each rank offers for the split points of a split relation.
constexpr std::size_t kSplitSamples = 256;

// The rows of a split relation that fall into each rank's range of the
// output: [bounds[k], bounds[k + 1]) of this rank's share for rank k. The
// ranges are cut at rows sampled evenly from every rank's share, weighted by
// the share's size, so each rank writes about as much.
Status splitPoints(const std::vector<const OrderedRows*>& rows, const std::vector<const Relation*>& split, Comm& comm,
                   std::vector<std::vector<std::size_t>>& bounds) {
    const auto ranks = static_cast<std::size_t>(comm.size());
    Comm::Words mine;
    for (std::size_t i = 0; i < split.size(); ++i) {
        const std::size_t n = rows[i]->size(), samples = std::min(n, kSplitSamples);
        appendWide(mine, n);
        mine.push_back(static_cast<std::uint32_t>(samples));
        for (std::size_t j = 0; j < samples; ++j) {
            const CellId* row = rows[i]->at((2 * j + 1) * n / (2 * samples));
            mine.insert(mine.end(), row, row + split[i]->arity());
        }
    }
    std::vector<Comm::Words> all;
    if (Status status = comm.allGather(mine, all); !status.ok()) return status;
    std::vector<std::size_t> at(ranks, 0);
    bounds.assign(split.size(), {});
    for (std::size_t i = 0; i < split.size(); ++i) {
        const std::uint32_t width = split[i]->arity();
        struct Sample {
            const CellId* row;
            double weight;
        };
        std::vector<Sample> samples;
        double total = 0;
        for (std::size_t r = 0; r < ranks; ++r) {
            const Comm::Words& words = all[r];
            const std::uint64_t n = wideAt(words, at[r]);
            const std::uint32_t count = words[at[r] + 2];
            at[r] += 3;
            for (std::uint32_t j = 0; j < count; ++j, at[r] += width)
                samples.push_back({words.data() + at[r], static_cast<double>(n) / count});
            total += static_cast<double>(n);
        }
        std::sort(samples.begin(), samples.end(),
                  [&](const Sample& a, const Sample& b) { return rowBefore(a.row, b.row, width); });
        std::vector<std::size_t>& b = bounds[i];
        b.assign(ranks + 1, 0);
        b[ranks] = rows[i]->size();
        double sum = 0;
        std::size_t s = 0;
        for (std::size_t k = 1; k < ranks; ++k) {
            while (s < samples.size() && sum + samples[s].weight / 2 < total * static_cast<double>(k) / ranks)
                sum += samples[s++].weight;
            b[k] = s < samples.size() ? std::max(b[k - 1], rows[i]->lowerBound(samples[s].row)) : rows[i]->size();
        }
    }
    return Status::success();
}

// One rank's range of a split relation: the rows every rank holds in it,
// merged in value order as they come. Rows travel in chunks, a chunk to a
// rank only when it asked for one (so no rank holds more than a few chunks
// from each other rank), in rounds of one exchange each, until every rank
// has written its range.
Status mergeRanges(const Relation& relation, const OrderedRows& rows, const std::vector<std::size_t>& bounds,
                   Comm& comm, const CellPool& cells, PlacedText& out) {
    const Layout layout;
    const auto ranks = static_cast<std::size_t>(comm.size()), self = static_cast<std::size_t>(comm.rank());
    const std::uint32_t width = relation.arity();
    constexpr std::uint32_t kWant = 1, kDone = 2, kEnd = 4;
    struct Source {
        std::vector<CellId> cells;       // rows received, from row `next` on not written yet
        std::size_t next = 0, held = 0;  // rows
        bool ended = false;              // the last chunk came
        bool thank = false;              // a chunk came: ask for the next one
        std::size_t left() const { return held - next; }
        const CellId* head(std::uint32_t width) const { return cells.data() + next * width; }
    };
    std::vector<Source> sources(ranks);
    std::vector<std::size_t> sendAt(bounds.begin(), bounds.end() - 1);
    // Chunks each rank may be sent before it asks for more: two, so that one
    // is on its way while the rank writes the other.
    std::vector<std::size_t> credit(ranks, 2);
    std::vector<bool> sentEnd(ranks, false);
    // This rank's own rows of the range, read in order across the runs.
    std::size_t local = bounds[self];
    const CellId* localRow = local < bounds[self + 1] ? rows.at(local) : nullptr;
    std::size_t localInRun = 0;  // rows left in localRow's run after it
    auto leftAfter = [&](std::size_t i) { return std::min(rows.leftInRun(i), bounds[self + 1] - i - 1); };
    if (localRow != nullptr) localInRun = leftAfter(local);
    bool merged = false;
    Comm::Words outWords, inWords;
    std::vector<std::size_t> to(ranks + 1), from;
    for (;;) {
        outWords.clear();
        for (std::size_t k = 0; k < ranks; ++k) {
            to[k] = outWords.size();
            if (k == self) continue;
            Source& source = sources[k];
            std::uint32_t flags = merged ? kDone : 0;
            if (source.thank) {
                flags |= kWant;
                source.thank = false;
            }
            std::size_t n = 0;
            if (credit[k] != 0 && !sentEnd[k]) {
                n = std::min(kShareRows, bounds[k + 1] - sendAt[k]);
                if (sendAt[k] + n == bounds[k + 1]) {
                    flags |= kEnd;
                    sentEnd[k] = true;
                }
                --credit[k];
            }
            outWords.push_back(flags);
            outWords.push_back(static_cast<std::uint32_t>(n));
            rows.forEach(sendAt[k], sendAt[k] + n,
                         [&](const CellId* row) { outWords.insert(outWords.end(), row, row + width); });
            sendAt[k] += n;
        }
        to[ranks] = outWords.size();
        if (Status status = comm.exchange(outWords, to, inWords, from); !status.ok()) return status;
        bool allDone = merged;
        for (std::size_t r = 0; r < ranks; ++r) {
            if (r == self) continue;
            std::size_t at = from[r];
            const std::uint32_t flags = inWords[at], n = inWords[at + 1];
            at += 2;
            if (flags & kWant) ++credit[r];
            allDone = allDone && (flags & kDone) != 0;
            Source& source = sources[r];
            if (n != 0 || (flags & kEnd) != 0) {
                source.cells.erase(source.cells.begin(),
                                   source.cells.begin() + static_cast<std::ptrdiff_t>(source.next * width));
                source.held -= source.next;
                source.next = 0;
                source.cells.insert(source.cells.end(), inWords.begin() + static_cast<std::ptrdiff_t>(at),
                                    inWords.begin() + static_cast<std::ptrdiff_t>(at + std::size_t{n} * width));
                source.held += n;
                source.ended = (flags & kEnd) != 0;
                source.thank = !source.ended;
            }
        }
        if (allDone) break;
        // Writes rows while every rank's next row is known: the least of
        // the heads, and after it that source's rows for as long as they
        // come before every other head (a column that keys the split keeps
        // its rows together on one rank).
        while (!merged) {
            LeastTwo heads{width};
            bool stalled = false;
            for (std::size_t r = 0; r < ranks && !stalled; ++r) {
                if (r == self) {
                    if (localRow != nullptr) heads.offer(localRow, r);
                } else if (sources[r].left() != 0) {
                    heads.offer(sources[r].head(width), r);
                } else {
                    stalled = !sources[r].ended;
                }
            }
            if (stalled) break;
            if (heads.best == nullptr) {
                merged = true;
                break;
            }
            if (heads.source == self) {
                do {
                    layout.row(out.text, localRow, width, cells);
                    ++local;
                    if (localInRun != 0) {
                        --localInRun;
                        localRow += width;
                    } else {
                        localRow = local < bounds[self + 1] ? rows.at(local) : nullptr;
                        if (localRow != nullptr) localInRun = leftAfter(local);
                    }
                } while (localRow != nullptr && heads.beforeSecond(localRow));
            } else {
                Source& source = sources[heads.source];
                do {
                    layout.row(out.text, source.head(width), width, cells);
                    ++source.next;
                } while (source.left() != 0 && heads.beforeSecond(source.head(width)));
            }
            out.flushIfFull();
        }
    }
    out.flush();
    return Status::success();
}

// Every rank writes its part of the shared file `part`. Fails when a rank's
// text came out longer or shorter than planned, or as the Comm does.
Status writeOnShared(const std::vector<std::string>& ruleLines, const Catalog& catalog, const CellPool& cells,
                     SharedOutput& part, const SplitOutput& ranks, const std::vector<Relation*>& only) {
    Comm& comm = *ranks.comm;
    const auto count = static_cast<std::size_t>(comm.size()), self = static_cast<std::size_t>(comm.rank());
    const std::vector<Relation*>& order = only.empty() ? catalog.outputOrder() : only;
    const std::string rules = only.empty() ? ruleSection(ruleLines) : std::string();
    const Layout layout;
    auto isSplit = [&](const Relation* relation) {
        return std::find(ranks.split.begin(), ranks.split.end(), relation) != ranks.split.end();
    };
    // Each relation's rows in ranges, one a rank: a whole relation's cut by
    // number, a split one's at split points.
    std::vector<OrderedRows> rows;
    for (const Relation* relation : order) rows.emplace_back(*relation);
    std::vector<const Relation*> split;
    std::vector<const OrderedRows*> splitRows;
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (!isSplit(order[i])) continue;
        split.push_back(order[i]);
        splitRows.push_back(&rows[i]);
    }
    std::vector<std::vector<std::size_t>> splitBounds;
    if (Status status = splitPoints(splitRows, split, comm, splitBounds); !status.ok()) return status;
    std::vector<std::vector<std::size_t>> bounds(order.size());
    for (std::size_t i = 0, s = 0; i < order.size(); ++i) {
        if (isSplit(order[i])) {
            bounds[i] = splitBounds[s++];
            continue;
        }
        bounds[i].resize(count + 1);
        for (std::size_t k = 0; k <= count; ++k) bounds[i][k] = rows[i].size() * k / count;
    }
    // The bytes of every range from every rank place each range in the file.
    const TextLengths lengths(cells);
    Comm::Words mine;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::uint32_t width = order[i]->arity();
        for (std::size_t k = 0; k < count; ++k) {
            std::uint64_t bytes = 0;
            if (isSplit(order[i]) || k == self)
                rows[i].forEach(bounds[i][k], bounds[i][k + 1],
                                [&](const CellId* row) { bytes += lengths.row(row, width); });
            appendWide(mine, bytes);
        }
    }
    std::vector<Comm::Words> all;
    if (Status status = comm.allGather(mine, all); !status.ok()) return status;
    std::uint64_t at = rules.size();
    std::vector<std::uint64_t> rangeAt(order.size()), rangeBytes(order.size());
    std::string text;
    if (self == 0) part.writeAt(0, rules.data(), rules.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        text.clear();
        layout.header(text, *order[i]);
        if (self == 0) part.writeAt(at, text.data(), text.size());
        at += text.size();
        for (std::size_t k = 0; k < count; ++k) {
            std::uint64_t bytes = 0;
            for (std::size_t r = 0; r < count; ++r) bytes += wideAt(all[r], 2 * (i * count + k));
            if (k == self) {
                rangeAt[i] = at;
                rangeBytes[i] = bytes;
            }
            at += bytes;
        }
        text.clear();
        layout.close(text);
        if (self == 0) part.writeAt(at, text.data(), text.size());
        at += text.size();
    }
    if (self == 0) part.resize(at);
    // Each rank writes its range of every relation.
    Status status;
    // Every rank takes part in every merge, whatever went wrong before, but
    // for speaking to the others.
    for (std::size_t i = 0; i < order.size(); ++i) {
        PlacedText out(part, rangeAt[i]);
        const std::uint32_t width = order[i]->arity();
        if (isSplit(order[i])) {
            if (Status spoke = mergeRanges(*order[i], rows[i], bounds[i], comm, cells, out); !spoke.ok()) return spoke;
        } else {
            rows[i].forEach(bounds[i][self], bounds[i][self + 1], [&](const CellId* row) {
                layout.row(out.text, row, width, cells);
                out.flushIfFull();
            });
            out.flush();
        }
        if (out.written() != rangeBytes[i] && status.ok())
            status =
                Status::failure("relation " + quoted(order[i]->name()) + ": rank " + std::to_string(self) + " wrote " +
                                plural(out.written(), "byte") + " of its range, not " + grouped(rangeBytes[i]));
    }
    return status;
}

}  // namespace

Status writeRankedOutput(const std::vector<std::string>& ruleLines, const Catalog& catalog, const CellPool& cells,
                         WorkerPool& workers, OutputFile& output, const std::vector<Relation*>& only,
                         const SplitOutput& ranks, bool merged) {
    Comm& comm = *ranks.comm;
    if (!merged) {
        // Rank 0 names its temporary file and marks it; every rank must
        // find that mark there, or rank 0 writes the whole output.
        SharedOutput part;
        Comm::Words shared, name;
        Status opened;
        if (comm.rank() == 0) {
            const std::string path = output.sharedPath();
            std::string token;
            opened = path.empty() ? Status::failure("no shared file") : part.open(path, "", output.name());
            if (opened.ok()) opened = part.mark(token);
            if (opened.ok()) shared = wordsOfText(token + path);
            name = wordsOfText(output.name());
        }
        if (Status status = comm.broadcast(shared, 0); !status.ok()) return status;
        if (Status status = comm.broadcast(name, 0); !status.ok()) return status;
        const std::string text = textOfWords(shared);
        if (comm.rank() != 0 && text.size() > SharedOutput::kTokenSize)
            opened = part.open(text.substr(SharedOutput::kTokenSize), text.substr(0, SharedOutput::kTokenSize),
                               textOfWords(name));
        bool alone = false;  // some rank cannot reach the file
        if (Status status = comm.any(text.empty() || !opened.ok(), alone); !status.ok()) return status;
        if (!alone) {
            Status status = writeOnShared(ruleLines, catalog, cells, part, ranks, only);
            Status finished = part.finish();
            return comm.firstFailure(status.ok() ? std::move(finished) : std::move(status));
        }
        // Rank 0 writes it all from the start: the mark goes, also where
        // the output comes out shorter.
        Status cleared;
        if (comm.rank() == 0 && opened.ok()) {
            part.resize(0);
            cleared = part.finish();
        }
        if (Status status = comm.firstFailure(cleared); !status.ok()) return status;
    }
    if (only.empty() && comm.rank() == 0) output.write(ruleSection(ruleLines));
    const std::vector<Relation*>& order = only.empty() ? catalog.outputOrder() : only;
    return writeRelationsOnRanks(std::vector<const Relation*>(order.begin(), order.end()), cells, workers, output,
                                 ranks);
}

Status gatherToRoot(Catalog& catalog, WorkerPool& workers, const SplitOutput& ranks) {
    Comm& comm = *ranks.comm;
    const auto count = static_cast<std::size_t>(comm.size());
    for (const Relation* held : ranks.split) {
        Relation& relation = *catalog.find(held->name());
        const std::uint32_t width = relation.arity();
        Comm::Words out, in;
        out.reserve(relation.size() * width);
        for (std::size_t run = 0; run < relation.runCount(); ++run)
            out.insert(out.end(), relation.runData(run), relation.runData(run) + relation.runRows(run) * width);
        std::vector<std::size_t> to(count + 1, out.size()), from;
        to[0] = 0;
        relation.replaceRows(RowStore(), workers);
        if (Status status = comm.exchange(out, to, in, from); !status.ok()) return status;
        Comm::Words().swap(out);
        RowStore all;
        all.append(in.data(), in.size());
        Comm::Words().swap(in);
        relation.replaceRows(std::move(all), workers);
    }
    return Status::success();
}
