/*
 * Turns text into rows of cell ids in two stages: parse one line or record into the scratch array
 * parsed_, then store each value raw or queue it for the pool. parseFields handles the Text format
 * and parseRecord the delimited ones, and readAs drives both, advancing through the text and
 * collecting problems. Queued values are interned in batches, so a row's slots in out.cells are
 * reserved first and filled later. The bytes that queued values refer to, in the input or in
 * decoded_, must therefore stay put until their batch is interned.
 */
#include "values/RowReader.h"

#include <algorithm>
#include <cstring>

#include "values/Text.h"

// Goes on after a bad value, so one pass reports the problems of the other fields too; only
// running out of fields ends it early.
bool RowReader::parseFields(std::string_view line, std::uint32_t width, std::vector<Problem>& problems) {
    bool ok = true;
    parsed_.resize(width);
    std::size_t start = 0;
    for (std::uint32_t i = 0; i < width; ++i) {
        // A field that ran to the line's end left start one past its size. With "a,b" and width 3,
        // start is 4 against a size of 3 when i is 2, so two fields are reported. A start equal to
        // the size is still a field, the empty one after a trailing comma.
        if (start > line.size()) {
            problems.push_back(
                Problem{Check::ShortLine, line.size(), 0,
                        "the line has " + plural(i, "field") + ", the header " + plural(width, "column")});
            return false;
        }
        std::size_t end = line.find(',', start);
        if (end == std::string_view::npos) end = line.size();
        std::size_t at = start;  // where the field starts, blanks aside
        const std::string_view field = trimBlanks(line.substr(start, end - start), at);
        // A whole field that is a number, the common case, is read as one
        // directly; anything else as a value text, with its problems.
        if (!field.empty() && field.front() != '\'') {
            const char* problem = nullptr;
            Number number;
            if (readNumber(field, number, problem) == field.size() && problem == nullptr) {
                parsed_[i].type = CellType::Number;
                parsed_[i].number = number;
                start = end + 1;
                continue;
            }
        }
        const ValueParse value = parseValueText(field);
        if (value.status.ok()) {
            parsed_[i] = value.cell;
            // Only a warning, so ok stays true. value.dropped is the offset in the field where the
            // ignored tail begins, and the problem covers from there to the field's end.
            if (value.dropped != 0)
                problems.push_back(Problem{Check::TruncatedNumber, at + value.dropped, field.size() - value.dropped,
                                           truncatedNumberMessage(field, value)});
        } else {
            std::string message =
                "field " + std::to_string(i + 1) + " " + quoted(field) + ": " + value.status.message();
            // A quote further on in the line suggests that a string was split at its own comma.
            if (field.starts_with('\'') && end < line.size() && line.find('\'', end) != std::string_view::npos)
                message += " (a comma ends a field even between quotes)";
            problems.push_back(Problem{Check::Value, at, field.size(), message + stringHint(field, "for")});
            ok = false;
        }
        start = end + 1;
    }
    if (start <= line.size()) {
        // The last field read ended at a comma: the rest is ignored.
        const std::size_t fields = width + 1 + std::count(line.begin() + start, line.end(), ',');
        std::string message = "the line has " + plural(fields, "field") + ", the header " + plural(width, "column") +
                              "; the rest of the line is ignored";
        // The hint needs one quote in the fields already read and another in the rest; without any
        // quote, find gives npos, which is never below start.
        if (line.find('\'') < start && line.find('\'', start) != std::string_view::npos)
            message += " (a comma ends a field even between quotes)";
        problems.push_back(Problem{Check::ExtraFields, start - 1, line.size() - (start - 1), std::move(message)});
    }
    return ok;
}

std::size_t RowReader::parseRecord(std::string_view text, std::size_t start, DataFormat format, std::uint32_t width,
                                   std::string_view widthNote, Rows& out, bool& ok) {
    RecordError error;
    const std::size_t end = readRecord(text, start, format, spans_, error);
    // Reports a problem at `offset` of the text, on the line it falls in.
    const auto report = [&](Check check, std::size_t offset, std::size_t length, std::string message) {
        // out.lines still has the index of the record's first line here, because the line feeds
        // inside the record are added only after all reports.
        std::size_t lineStart = start, line = out.lines;
        for (const char* lf; (lf = static_cast<const char*>(
                                  std::memchr(text.data() + lineStart, '\n', offset - lineStart))) != nullptr;) {
            lineStart = static_cast<std::size_t>(lf - text.data()) + 1;
            ++line;
        }
        const char* lf = static_cast<const char*>(std::memchr(text.data() + lineStart, '\n', end - lineStart));
        const std::size_t lineEnd = lf != nullptr ? static_cast<std::size_t>(lf - text.data()) : end;
        out.problems.push_back(Rows::LineProblem{line, lineStart, lineEnd - lineStart,
                                                 Problem{check, offset - lineStart, length, std::move(message)}});
    };
    // Stays false for a quoting error, a wrong width and an empty record; the last of these adds
    // no problem.
    ok = false;
    const bool empty = end == start;
    if (!empty && !error.message.empty()) {
        report(Check::Quoting, error.offset, error.length, std::move(error.message));
    } else if (!empty && spans_.size() != width) {
        std::string message =
            "the row has " + plural(spans_.size(), "field") + ", the file's rows " + plural(width, "column");
        if (!widthNote.empty()) message += " (" + std::string(widthNote) + ")";
        // Surplus fields are marked from the byte before the first one's span to the record's end;
        // a missing field is marked as an empty range at the end.
        const std::size_t at = spans_.size() > width ? spans_[width].begin - 1 : end;
        report(Check::FieldCount, at, spans_.size() > width ? end - at : 0, std::move(message));
    } else if (!empty) {
        ok = true;
        parsed_.resize(width);
        for (std::uint32_t i = 0; i < width; ++i) {
            const FieldSpan& span = spans_[i];
            const std::string_view field = text.substr(span.begin, span.end - span.begin);
            DataCell& cell = parsed_[i];
            // Quoted fields are never tried as numbers, so digits in quotes stay a string.
            if (!span.quoted) {
                std::string why;
                switch (readFieldNumber(field, cell.number, &why)) {
                    case FieldNumber::Yes: cell.type = CellType::Number; continue;
                    case FieldNumber::OutOfRange:
                        report(Check::Value, span.begin, field.size(),
                               "field " + std::to_string(i + 1) + " " + quoted(field) + ": a " + why +
                                   (format == DataFormat::Csv ? "; in double quotes it would be a string" : ""));
                        // The loop continues, so further numbers out of range in the same record
                        // are reported as well.
                        ok = false;
                        continue;
                    case FieldNumber::No: break;
                }
            }
            cell.type = CellType::String;
            if (span.escaped) {
                // A deque keeps its elements in place as it grows, so text taken from earlier
                // decoded fields stays valid until the batch is interned.
                decoded_.emplace_back();
                decodeField(field, format, span.quoted, decoded_.back());
                cell.text = decoded_.back();
            } else {
                cell.text = field;
            }
        }
    }
    // Line feeds inside quoted fields.
    if (format == DataFormat::Csv && !empty)
        for (const FieldSpan& span : spans_)
            if (span.quoted) out.lines += std::count(text.begin() + span.begin, text.begin() + span.end, '\n');
    // The caller counts the line feed that ends the record. A record with two line feeds inside a
    // quoted field thus advances out.lines by 3.
    return end;
}

void RowReader::read(std::string_view text, DataFormat format, std::uint32_t width,
                     const std::vector<std::uint8_t>& raw, Rows& out, std::string_view widthNote) {
    readAs<false>(text, format, width, raw, out, widthNote);
}

void RowReader::readShared(std::string_view text, DataFormat format, std::uint32_t width,
                           const std::vector<std::uint8_t>& raw, Rows& out, std::string_view widthNote) {
    readAs<true>(text, format, width, raw, out, widthNote);
}

// Shared matters only in intern(), where it picks the pool call; parsing is the same for both.
template <bool Shared>
void RowReader::readAs(std::string_view text, DataFormat format, std::uint32_t width,
                       const std::vector<std::uint8_t>& raw, Rows& out, std::string_view widthNote) {
    // Enough values per call that a shard of the pool gets a hundred or so
    // of them, few enough that they stay in the cache.
    constexpr std::size_t kRequestsPerCall = 8192;
    out.cells.clear();
    out.count = 0;
    out.lines = 0;
    out.problems.clear();
    out.strings.resize(width);
    for (auto& rows : out.strings) rows.clear();
    requests_.clear();
    decoded_.clear();
    std::size_t start = 0;
    while (start < text.size()) {
        bool ok = false;
        std::size_t end = 0;
        if (format == DataFormat::Text) {
            end = text.find('\n', start);
            // A last line without a line feed still counts. One that ends the text adds no empty
            // line, since start then equals the text's size.
            if (end == std::string_view::npos) end = text.size();
            const std::string_view line = text.substr(start, end - start);
            lineProblems_.clear();
            ok = parseFields(line, width, lineProblems_);
            for (Problem& p : lineProblems_)
                out.problems.push_back(Rows::LineProblem{out.lines, start, line.size(), std::move(p)});
        } else {
            end = parseRecord(text, start, format, width, widthNote, out, ok);
        }
        ++out.lines;
        start = end + 1;
        // Must come before any cell is added, so that a rejected line leaves no gap and rows stay
        // at multiples of width.
        if (!ok) continue;
        const std::size_t first = out.cells.size();
        out.cells.resize(first + width);
        for (std::uint32_t i = 0; i < width; ++i) {
            const DataCell& cell = parsed_[i];
            if (raw[i]) {
                if (cell.type == CellType::Number && cell.number.isNarrow()) {
                    out.cells[first + i] = CellPool::rawOf(static_cast<std::int32_t>(cell.number.asInteger()));
                    continue;
                }
                // Reached by every value of a raw column that was not stored raw, including a
                // number that is not narrow. out.count is still this row's own index, as it is
                // raised after the loop.
                out.strings[i].push_back(static_cast<std::uint32_t>(out.count));
            }
            // An index rather than a pointer, because out.cells may reallocate before the batch is
            // interned. Column 1 of row 2 at width 3 has slot 2 * 3 + 1 = 7.
            const auto slot = static_cast<std::uint32_t>(first + i);
            requests_.push_back(CellPool::Request{cell, CellPool::hashOf(cell), slot});
        }
        ++out.count;
        // Tested between rows, so a batch can pass the limit by less than one row: at width 3 with
        // nothing stored raw, it is interned at 8193 requests.
        if (requests_.size() >= kRequestsPerCall) {
            intern<Shared>(out);
            requests_.clear();
            // Only after interning, since queued requests may refer to these strings.
            decoded_.clear();
        }
    }
    // Fills the slots of the last, partial batch; until then they hold no usable ids.
    intern<Shared>(out);
}
