// BlockLoader: loads the data lines of the input's relation blocks into their
// relations, with the reading of the lines shared among the workers of a
// WorkerPool, and with the outcome of a run on one thread: the same rows in
// the same order, the same raw columns (Relation::rawColumns), the same
// problems reported in the same order.
//
// The thread that calls run() hands over the lines of a block one at a time
// (addLine); a block is the rows of one relation in the input file, or the
// records of a CSV or TSV file (a record may span lines, and is handed over
// whole). They are copied into batches of whole lines, all of one block;
// any worker reads a batch into rows of its own (numbers of raw columns raw,
// the other values interned with CellPool::internMany), and the batches
// are then taken in input order on the calling thread: their problems are
// reported, raw columns that met a string are turned into ids as a run on one
// thread would have done at that row, and their rows appended. At most a few
// batches per worker are in flight, so memory stays bounded whatever the
// input's size; a line longer than a batch is read where it stands, not
// copied.
//
// The loader borrows the pools, the diagnostics, the insight and the
// relations given to startBlock(), which must outlive it. All calls come from
// the thread that calls run(), inside the function it runs; run() must not
// be called from inside a task of the WorkerPool.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/Diagnostics.h"
#include "base/Mutex.h"
#include "base/WorkerPool.h"
#include "relational/Relation.h"
#include "values/CellPool.h"
#include "values/RowReader.h"

class Insight;

class BlockLoader {
public:
    // `totalBytes`: the input's size when known (0 otherwise), which sets
    // the size of the batches and of the room reserved for a large block.
    // `rowsBefore`: rows the run read before this loader's (from other
    // files), which the progress counts on from.
    BlockLoader(WorkerPool& workers, CellPool& cells, Diagnostics& diagnostics, Insight* insight,
                std::size_t totalBytes, std::size_t rowsBefore = 0);
    BlockLoader(const BlockLoader&) = delete;
    BlockLoader& operator=(const BlockLoader&) = delete;
    ~BlockLoader();

    // Calls body() on this thread while the other workers read the batches
    // it fills; returns once every line added is loaded. An exception from
    // body() or from reading a line ends the run and is rethrown here (one
    // from a line only once the lines before it are loaded).
    void run(const std::function<void()>& body);

    // The lines added next are rows of `relation`, whose raw columns must be
    // set up already, written in `format`. `bytesRead`: the input's bytes up
    // to the block's first row. `widthNote`: for CSV and TSV, where the
    // relation's width comes from, for the message about a row of another.
    void startBlock(Relation& relation, std::size_t bytesRead, DataFormat format = DataFormat::Text,
                    std::string widthNote = {});
    // Adds a data line of the current block: its line number, its text
    // (only borrowed for the call) and the input's bytes up to its end.
    void addLine(std::size_t lineNo, std::string_view line, std::size_t bytesRead);
    // Hands the lines added so far over to the workers, and takes in the
    // batches they are done with: for input that arrives slowly, before
    // waiting for more, so that the rows read so far are shown.
    void flush();

    // Bytes of lines per batch at most (a line longer than that makes a
    // batch of its own): enough to make the hand-over of a batch cheap
    // against reading it, few enough that a small input still spreads over
    // the workers.
    static std::size_t batchBytes(std::size_t totalBytes);

    // Rows read so far, those before this loader's included.
    std::size_t rowsRead() const { return rowsRead_; }

private:
    struct Batch {
        Relation* relation = nullptr;
        DataFormat format = DataFormat::Text;
        const std::string* widthNote = nullptr;
        std::vector<std::uint8_t> raw;  // the relation's raw columns when the batch was made
        std::size_t block = 0;          // which block (counted from 1)
        std::size_t blockStart = 0;     // the input's bytes before the block's first row
        std::size_t firstLine = 0;
        std::size_t endBytes = 0;  // the input's bytes through the batch's last line
        std::string copy;          // the lines, each ended by a line feed
        std::string_view text;     // the lines: `copy`, or a long line where it stands
        RowReader::Rows rows;      // the outcome of reading them
        std::exception_ptr failure;
        bool done = false;  // read, under lock_
    };

    void dispatch() EXCLUDES(lock_);              // hands the filling batch over to the workers
    void finish() EXCLUDES(lock_);                // loads every batch handed over
    bool step() REQUIRES(lock_);                  // commits, helps or waits: false when nothing is in flight
    void serve(unsigned worker) EXCLUDES(lock_);  // a worker other than 0: reads batches until closed
    void read(Batch& batch, unsigned worker);
    void commit(Batch& batch);
    void close() EXCLUDES(lock_);
    std::unique_ptr<Batch> freshBatch();

    WorkerPool& workers_;
    CellPool& cells_;
    Diagnostics& diagnostics_;
    Insight* insight_;
    const std::size_t totalBytes_;
    const std::size_t batchBytes_;
    const std::size_t maxInFlight_;
    const bool shared_;  // several workers: values are interned by the pool's shared calls
    std::vector<std::unique_ptr<RowReader>> readers_;  // one per worker

    // Of the calling thread only.
    Relation* relation_ = nullptr;
    DataFormat format_ = DataFormat::Text;
    std::deque<std::string> widthNotes_;  // of every block, where batches point
    std::size_t block_ = 0, blockStart_ = 0;
    std::unique_ptr<Batch> filling_;
    std::vector<std::unique_ptr<Batch>> spare_;
    std::size_t committedBlock_ = 0, blockRows_ = 0;
    bool reserved_ = false;
    std::size_t rowsRead_;

    // Shared with the workers, under lock_.
    Mutex lock_;
    std::condition_variable work_;                                   // a batch to read, or the end
    std::condition_variable done_;                                   // a batch read
    std::deque<std::unique_ptr<Batch>> inFlight_ GUARDED_BY(lock_);  // in input order
    std::size_t unclaimed_ GUARDED_BY(lock_) = 0;                    // those before this one are taken by a worker
    bool closed_ GUARDED_BY(lock_) = false;
};
