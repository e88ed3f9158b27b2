#include "app/BlockLoader.h"

#include <algorithm>

#include "app/Insight.h"

namespace {

// A run of one worker needs no batch in flight beyond the one it fills; with
// more, each worker may have one in hand and one waiting.
std::size_t inFlightFor(unsigned workers) { return workers == 1 ? 1 : 2 * std::size_t{workers}; }

}  // namespace

std::size_t BlockLoader::batchBytes(std::size_t totalBytes) {
    // A 64th of the input, between 64 KiB and 1 MiB; 256 KiB when the size
    // is unknown.
    constexpr std::size_t kLeast = std::size_t{1} << 16, kMost = std::size_t{1} << 20;
    if (totalBytes == 0) return std::size_t{1} << 18;
    return std::clamp(totalBytes / 64, kLeast, kMost);
}

BlockLoader::BlockLoader(WorkerPool& workers, CellPool& cells, Diagnostics& diagnostics, Insight* insight,
                         std::size_t totalBytes, std::size_t rowsBefore)
    : workers_(workers),
      cells_(cells),
      diagnostics_(diagnostics),
      insight_(insight),
      totalBytes_(totalBytes),
      batchBytes_(batchBytes(totalBytes)),
      maxInFlight_(inFlightFor(workers.size())),
      shared_(workers.size() > 1),
      rowsRead_(rowsBefore) {
    for (unsigned w = 0; w < workers.size(); ++w) readers_.push_back(std::make_unique<RowReader>(cells));
}

BlockLoader::~BlockLoader() = default;

void BlockLoader::run(const std::function<void()>& body) {
    if (workers_.size() == 1) {
        body();
        finish();
        return;
    }
    workers_.run([&](unsigned worker) {
        if (worker != 0) {
            serve(worker);
            return;
        }
        try {
            body();
            finish();
        } catch (...) {
            close();
            throw;
        }
        close();
    });
}

void BlockLoader::close() {
    {
        const MutexLock hold(lock_);
        closed_ = true;
    }
    work_.notify_all();
}

std::unique_ptr<BlockLoader::Batch> BlockLoader::freshBatch() {
    if (spare_.empty()) return std::make_unique<Batch>();
    std::unique_ptr<Batch> batch = std::move(spare_.back());
    spare_.pop_back();
    batch->copy.clear();
    batch->text = {};
    batch->failure = nullptr;
    batch->done = false;
    return batch;
}

void BlockLoader::startBlock(Relation& relation, std::size_t bytesRead, DataFormat format, std::string widthNote) {
    dispatch();
    relation_ = &relation;
    format_ = format;
    widthNotes_.push_back(std::move(widthNote));
    ++block_;
    blockStart_ = bytesRead;
}

void BlockLoader::addLine(std::size_t lineNo, std::string_view line, std::size_t bytesRead) {
    const auto begin = [&](Batch& batch) {
        batch.relation = relation_;
        batch.format = format_;
        batch.widthNote = &widthNotes_.back();
        batch.raw = relation_->rawColumns();
        batch.block = block_;
        batch.blockStart = blockStart_;
        batch.firstLine = lineNo;
    };
    if (line.size() >= batchBytes_) {
        // Read where it stands, once everything before it is loaded, and
        // before the caller's next line: a copy could double the memory a
        // very long line takes.
        finish();
        filling_ = freshBatch();
        begin(*filling_);
        filling_->text = line;
        filling_->endBytes = bytesRead;
        finish();
        return;
    }
    if (!filling_) {
        filling_ = freshBatch();
        begin(*filling_);
    }
    filling_->copy.append(line);
    filling_->copy.push_back('\n');
    filling_->endBytes = bytesRead;
    if (filling_->copy.size() >= batchBytes_) dispatch();
}

void BlockLoader::dispatch() {
    if (!filling_) return;
    if (filling_->text.empty()) filling_->text = filling_->copy;
    const MutexLock hold(lock_);
    inFlight_.push_back(std::move(filling_));
    if (workers_.size() > 1) work_.notify_one();
    // Room for the next batch; commits whatever is done meanwhile.
    while (!inFlight_.empty() && (inFlight_.size() >= maxInFlight_ || inFlight_.front()->done)) step();
}

void BlockLoader::flush() {
    dispatch();
    const MutexLock hold(lock_);
    while (!inFlight_.empty() && inFlight_.front()->done) step();
}

void BlockLoader::finish() {
    dispatch();
    const MutexLock hold(lock_);
    while (step()) {
    }
}

bool BlockLoader::step() {
    if (inFlight_.empty()) return false;
    if (inFlight_.front()->done) {
        std::unique_ptr<Batch> batch = std::move(inFlight_.front());
        inFlight_.pop_front();
        if (unclaimed_ > 0) --unclaimed_;
        lock_.unlockedFor([&] {
            commit(*batch);
            // Kept for the next batches, unless a long line made it large.
            if (batch->copy.capacity() <= 2 * batchBytes_) spare_.push_back(std::move(batch));
        });
        return true;
    }
    if (unclaimed_ < inFlight_.size()) {
        // Rather than wait, read the earliest batch no worker has taken.
        Batch& batch = *inFlight_[unclaimed_++];
        lock_.unlockedFor([&] { read(batch, 0); });
        batch.done = true;
        return true;
    }
    while (!inFlight_.front()->done) lock_.wait(done_);
    return true;
}

void BlockLoader::serve(unsigned worker) {
    const MutexLock hold(lock_);
    for (;;) {
        while (!closed_ && unclaimed_ >= inFlight_.size()) lock_.wait(work_);
        if (closed_) return;
        Batch& batch = *inFlight_[unclaimed_++];
        lock_.unlockedFor([&] { read(batch, worker); });
        batch.done = true;
        done_.notify_one();
    }
}

void BlockLoader::read(Batch& batch, unsigned worker) {
    try {
        RowReader& reader = *readers_[worker];
        if (shared_)
            reader.readShared(batch.text, batch.format, batch.relation->arity(), batch.raw, batch.rows,
                              *batch.widthNote);
        else
            reader.read(batch.text, batch.format, batch.relation->arity(), batch.raw, batch.rows, *batch.widthNote);
    } catch (...) {
        batch.failure = std::current_exception();
    }
}

void BlockLoader::commit(Batch& batch) {
    if (batch.failure) std::rethrow_exception(batch.failure);
    Relation& relation = *batch.relation;
    RowReader::Rows& rows = batch.rows;
    const std::uint32_t width = relation.arity();
    // A column read raw that met a string, or that a batch before this one
    // turned into ids, gets ids for the numbers read here too; on one thread
    // the column's earlier numbers would have been interned at the first
    // string, and every later number as it came.
    std::vector<std::uint8_t>& raw = relation.rawColumns();
    for (std::uint32_t c = 0; c < width; ++c) {
        if (!batch.raw[c]) continue;
        const std::vector<std::uint32_t>& strings = rows.strings[c];
        if (raw[c] && strings.empty()) continue;
        if (raw[c]) {
            raw[c] = 0;
            if (shared_)
                relation.internColumnShared(c, cells_);
            else
                relation.internColumn(c, cells_);
        }
        DataCell number;
        number.type = CellType::Number;
        std::size_t next = 0;  // the next row of `strings`
        for (std::size_t r = 0; r < rows.count; ++r) {
            if (next < strings.size() && strings[next] == r) {
                ++next;
                continue;
            }
            CellId& cell = rows.cells[r * width + c];
            number.number = Number::integer(CellPool::numberOfRaw(cell));
            const std::uint32_t hash = CellPool::hashOf(number);
            cell = shared_ ? cells_.internShared(number, hash) : cells_.intern(number, hash);
        }
    }
    for (const RowReader::Rows::LineProblem& p : rows.problems)
        diagnostics_.report(batch.firstLine + p.line, batch.text.substr(p.start, p.length), p.problem);
    relation.appendRows(rows.cells.data(), rows.count);
    relation.dropRepeatsIfMany();

    if (batch.block != committedBlock_) {
        committedBlock_ = batch.block;
        blockRows_ = 0;
        reserved_ = false;
    }
    blockRows_ += rows.count;
    if (!reserved_ && blockRows_ >= 4096 && totalBytes_ > batch.endBytes) {
        // A large block gets room for the rows the rest of the file can hold,
        // at the size its first rows had, so that its store does not grow by
        // copying. A quarter more than estimated: room never used is never
        // touched, so it costs address space, not memory.
        reserved_ = true;
        const std::size_t perRow = std::max<std::size_t>(1, (batch.endBytes - batch.blockStart) / blockRows_);
        const std::size_t estimate = (totalBytes_ - batch.endBytes) / perRow + 1;
        relation.reserveRows(estimate + estimate / 4);
    }
    rowsRead_ += rows.count;
    if (insight_ != nullptr) insight_->rowsRead(rowsRead_);
}
