/*
 * Fills relations from the data files that --load names or that the -F directory holds, in two
 * steps that share a plan. planDataFiles takes from the rules the column count and role of the
 * relations they mention, settles which path feeds which relation, and reports what it cannot
 * settle. The input's blocks must be in the catalog by then, as a relation found there gets no
 * search in the directory. loadDataFiles takes the planned files one after another: RecordReader
 * cuts records, the first two that are not empty help decide header and width, and BlockLoader
 * appends the rows on the worker pool.
 */
#include "app/DataFileLoader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "app/BlockLoader.h"
#include "app/LineReader.h"
#include "rules/ProgramCheck.h"
#include "rules/Rule.h"
#include "values/Text.h"

// The name becomes one component of a path below the -F directory, so a slash, which would lead
// elsewhere, rules it out, as does a NUL, which would end the path early once it is passed as a C
// string.
bool isFileName(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != ".." &&
           name.find('\0') == std::string::npos;
}

namespace {

// Collects, per relation name, whether rules read it or have it as a head, and a width with the
// line it comes from. `order` keeps the names as first met, which later fixes the order in which
// files are looked for and loaded.
RuleUses useOfRules(const std::vector<SourceRule>& rules, const Catalog& catalog, CellPool& cells) {
    RuleUses uses;
    const auto note = [&](const std::string& name, std::size_t width, std::size_t line, bool head) {
        auto [it, fresh] = uses.byName.try_emplace(name);
        RuleUse& use = it->second;
        if (fresh) uses.order.push_back(name);
        if (head ? !use.head : !use.head && width > use.width) {
            use.width = width;
            use.line = line;
        }
        // Updated after the test above, which needs to know whether an earlier atom was a head.
        use.head = use.head || head;
        use.read = use.read || !head;
    };
    // Which items are atoms depends on the names of relations: those of
    // blocks and heads (a data file's relation is read as an atom anyway).
    const std::set<std::string, std::less<>> names = relationNames(rules, catalog);
    // Keeps a reference to `names`, so it must not outlive this call. The set's std::less<> lets a
    // string_view be looked up without building a string.
    const std::function<bool(std::string_view)> isRelation = [&](std::string_view name) {
        return names.find(name) != names.end();
    };
    for (const SourceRule& source : rules) {
        // Only the names and argument counts are taken; the rule's problems
        // are reported when the program is checked.
        const RuleParse parsed = parseRule(source.text, cells, isRelation);
        // A rule with a bad head still has the atoms of its body noted below.
        if (parsed.headOk) note(parsed.rule.headName, parsed.rule.head.size(), source.line, true);
        forEachReadAtom(parsed.rule.body, [&](const BodyAtom& atom, bool, const Aggregate*) {
            note(atom.name, atom.args.size(), source.line, false);
        });
    }
    return uses;
}

// A field of a header row: a name (a letter, "_" or a byte of a UTF-8
// character, then also digits, blanks, "-" and ".").
bool isName(std::string_view text) {
    // "unit price" and "_id" pass, "2nd" and "-" do not: digits, blanks, "-" and "." count only
    // after the first byte.
    if (text.empty()) return false;
    // Setting bit 0x20 folds upper case onto lower: "A" (0x41) becomes "a" (0x61).
    const auto letter = [](unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; };
    const auto first = static_cast<unsigned char>(text[0]);
    if (!letter(first) && first != '_' && first < 0x80) return false;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (!letter(c) && c != '_' && c < 0x80 && !(c >= '0' && c <= '9') && c != ' ' && c != '-' && c != '.')
            return false;
    }
    return true;
}

// The records of a CSV or TSV file, one at a time: a CSV record goes on over
// the line breaks inside its quotes; a byte order mark before the first is
// skipped; a carriage return that ends a CSV record is its line end.
class RecordReader {
public:
    RecordReader(LineReader& lines, DataFormat format) : lines_(lines), format_(format) {}

    // The next record (valid until the next call) and the line it starts
    // at; false at the end, on a read error, or on a record too long.
    bool next(std::string_view& record, std::size_t& line) {
        std::string_view text;
        if (!lines_.next(text)) return false;
        line = lines_.lineNumber();
        // The style is taken from the first physical line, before any joining and before its
        // carriage return is cut. The byte order mark has to go before the quote test below, or a
        // quote that opens the first field would not stand at its start.
        if (line == 1) {
            style_.byteOrderMark = text.starts_with("\xEF\xBB\xBF");
            if (style_.byteOrderMark) text.remove_prefix(3);
            style_.crlf = text.ends_with('\r');
        }
        record = text;
        // The second argument tells whether the line begins inside quotes: false for a record's
        // first line, true for the ones that continue it.
        if (format_ == DataFormat::Csv && csvLineEndsInQuotes(text, false)) {
            // The record needs a copy of its own here, as `text` is about to be replaced by the
            // following lines.
            joined_.assign(text);
            bool open = true;
            while (open && lines_.next(text)) {
                // The 1 is the line feed put back between two lines. Testing before appending
                // keeps `joined_` within the limit, so a quote that is not closed cannot gather
                // the rest of a huge file in memory.
                if (joined_.size() + 1 + text.size() > LineReader::kMaxLineBytes) {
                    tooLong_ = true;
                    return false;
                }
                joined_ += '\n';
                joined_.append(text);
                open = csvLineEndsInQuotes(text, true);
            }
            // A read error drops the partial record. At a plain end of input with the quote still
            // open, the record is returned as it stands and the reading of its fields has to deal
            // with it.
            if (!lines_.status().ok()) return false;
            record = joined_;
        }
        if (format_ == DataFormat::Csv && record.ends_with('\r')) record.remove_suffix(1);
        return true;
    }
    bool tooLong() const { return tooLong_; }
    // The first line's conventions, once it is read.
    const CsvStyle& style() const { return style_; }

private:
    CsvStyle style_;
    LineReader& lines_;
    DataFormat format_;
    std::string joined_;
    bool tooLong_ = false;
};

// The decoded fields of one record read on this thread (a header row, or a
// row looked at to decide whether the one before is a header).
struct Fields {
    std::vector<std::string> texts;
    std::vector<bool> numbers;  // per field: unquoted and a whole number
    RecordError error;
};

// Gives `texts` and `numbers` one entry per span, so the same index serves both. A field's raw
// bytes are copied as they are unless the span is marked as escaped.
Fields fieldsOf(std::string_view record, DataFormat format) {
    Fields fields;
    std::vector<FieldSpan> spans;
    readRecord(record, 0, format, spans, fields.error);
    for (const FieldSpan& span : spans) {
        std::string text;
        const std::string_view raw = record.substr(span.begin, span.end - span.begin);
        Number value;
        // Quotes make a number a text: 12 counts as a number here, "12" in quotes does not.
        fields.numbers.push_back(!span.quoted && readFieldNumber(raw, value) != FieldNumber::No);
        if (span.escaped)
            decodeField(raw, format, span.quoted, text);
        else
            text.assign(raw);
        fields.texts.push_back(std::move(text));
    }
    return fields;
}

bool allNames(const Fields& fields) {
    for (const std::string& text : fields.texts)
        if (!isName(text)) return false;
    return !fields.texts.empty();
}

// What --header auto makes of a CSV file's first row, from it and the row
// after it (`second`: null when there is none).
enum class FirstRow : std::uint8_t { Header, Data, Unknown };

// Tests run from the surest sign to the weakest. "id,7" is Data whatever follows; "name,age" above
// "ann,30" is a Header because of the 30; "name,code" above "ann,#4" is a Header because "#4"
// cannot be a name; "ann,bob" above "cat,dan" stays Unknown.
FirstRow judgeFirstRow(const Fields& first, const Fields* second) {
    // A header row names every column, and a name is no number.
    if (first.texts.empty()) return FirstRow::Data;
    for (std::size_t f = 0; f < first.texts.size(); ++f)
        if (first.numbers[f] || first.texts[f].empty()) return FirstRow::Data;
    if (second == nullptr) return FirstRow::Unknown;
    // A number below a text: the text names the column of numbers.
    for (std::size_t f = 0; f < first.texts.size() && f < second->numbers.size(); ++f)
        if (second->numbers[f]) return FirstRow::Header;
    if (allNames(first) && !allNames(*second)) return FirstRow::Header;
    return FirstRow::Unknown;
}

// Loads the files of one plan in turn. What one file leaves behind bears on the next: the relation
// it created fixes the width for a later file of the same relation, its style stays, and the count
// of rows goes on.
class FileLoader {
public:
    FileLoader(const RuleUses& uses, Catalog& catalog, WorkerPool& workers, CellPool& cells, Diagnostics& diagnostics,
               Insight* insight, std::map<std::string, CsvStyle>& styles, std::vector<FileChecksum>* checksums)
        : uses_(uses),
          catalog_(catalog),
          workers_(workers),
          cells_(cells),
          diagnostics_(diagnostics),
          insight_(insight),
          styles_(styles),
          checksums_(checksums) {
        // The blocks' rows, all still in their stores: progress counts on from them.
        for (const Relation* relation : catalog.loaded()) rowsRead_ += relation->storedRows();
    }

    // Problems with a file are reported under its path and end that file only; the caller goes on
    // to the next. The descriptor is opened here and closed on the returns that follow a
    // successful open.
    void load(const DataSource& source) {
        diagnostics_.beginFile(source.path);
        const int fd = ::open(source.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            diagnostics_.reportFile(Check::DataFile, "cannot open " + quoted(source.path) + " (relation " +
                                                         quoted(source.relation) + "): " + std::strerror(errno));
            // The entry stays in the list with zero sizes and a false flag, where a file that was
            // read gets true.
            if (checksums_ != nullptr) checksums_->push_back(FileChecksum{source.path, 0, 0, false});
            return;
        }
        // Opening a directory read-only succeeds on POSIX systems, so it has to be caught here,
        // before the first read.
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            diagnostics_.reportFile(Check::DataFile, "is a directory, not a data file");
            ::close(fd);
            return;
        }
        LineReader lines(fd, LineReader::kMaxLineBytes, source.format == DataFormat::Csv);
        // Asked for before the gzip set-up and the first line, so that no bytes are read ahead of
        // it.
        if (checksums_ != nullptr) lines.keepChecksum();
        if (source.gzip) {
            if (Status status = lines.readGzip(); !status.ok()) {
                diagnostics_.reportFile(Check::ReadError, "cannot read it as gzip: " + status.message());
                ::close(fd);
                return;
            }
        }
        RecordReader records(lines, source.format);
        read(source, lines, records);
        // Reported apart from the reader's status: a record over the limit is refused by
        // RecordReader while joining lines that LineReader itself had accepted.
        if (records.tooLong())
            diagnostics_.reportFile(Check::ReadError, "a record longer than " +
                                                          plural(LineReader::kMaxLineBytes, "byte") +
                                                          ", the most one record may hold (is a double quote "
                                                          "not closed?)");
        if (const Status& status = lines.status(); !status.ok()) {
            if (lines.errorLine() == 0)
                diagnostics_.reportFile(Check::ReadError, "cannot read it: " + status.message());
            else
                diagnostics_.report(lines.errorLine(), lines.errorText(),
                                    Problem{Check::ReadError, 0, 0, status.message()});
        }
        if (checksums_ != nullptr)
            checksums_->push_back(FileChecksum{source.path, lines.bytesRead(), lines.checksum(), true});
        ::close(fd);
    }

private:
    // A record kept while the first two are looked at.
    struct Held {
        // A copy, since the record's view ends with the next call to RecordReader::next.
        std::string text;
        std::size_t line = 0;
    };

    // Works in a fixed order: look at the first records, decide on a header, settle the width,
    // create the relation if needed, then replay the records held and stream the rest. The returns
    // on a problem come before the relation is created, so a refused file adds neither a relation
    // nor rows.
    void read(const DataSource& source, LineReader& lines, RecordReader& records) {
        std::vector<Held> first;
        std::string_view record;
        std::size_t line = 0;
        // The first two records that are not empty lines, and the empty
        // lines before them.
        std::size_t nonEmpty = 0;
        // Empty lines are kept as well, because the records held are later handed to the loader
        // with their line numbers.
        while (nonEmpty < 2 && records.next(record, line)) {
            first.push_back(Held{std::string(record), line});
            if (!record.empty()) ++nonEmpty;
        }
        // Points into `first`, which must not grow from here on.
        std::vector<const Held*> rows;
        for (const Held& held : first)
            if (!held.text.empty()) rows.push_back(&held);

        const bool csv = source.format == DataFormat::Csv;
        bool header = source.header == HeaderRow::Yes;
        // Auto looks for a header in CSV files only; in the other formats it reads the first row
        // as data.
        if (source.header == HeaderRow::Auto && csv && !rows.empty()) {
            const Fields second = rows.size() > 1 ? fieldsOf(rows[1]->text, source.format) : Fields{};
            const FirstRow judged =
                judgeFirstRow(fieldsOf(rows[0]->text, source.format), rows.size() > 1 ? &second : nullptr);
            header = judged == FirstRow::Header;
            if (judged == FirstRow::Unknown)
                diagnostics_.report(
                    rows[0]->line, rows[0]->text,
                    Problem{Check::HeaderRow, 0, rows[0]->text.size(),
                            std::string("the first row may name the columns or hold data (") +
                                (rows.size() > 1 ? "it and the row after it are all text"
                                                 : "it is all text, and no row follows") +
                                "), so it is read as data; if it names the columns, load the file with --load " +
                                source.relation + "=" + source.path + ":header (:noheader keeps it as data)"});
        }
        std::vector<std::string> columns;
        // With a header asked for but no row in the file, `columns` stays empty and the width is
        // sought elsewhere below.
        if (header && !rows.empty()) {
            Fields names = fieldsOf(rows[0]->text, source.format);
            if (!names.error.message.empty()) {
                diagnostics_.report(rows[0]->line, rows[0]->text,
                                    Problem{Check::Quoting, names.error.offset, names.error.length,
                                            "header row: " + names.error.message});
                return;
            }
            // A column's name, as in a header line, is without the blanks around it.
            for (const std::string& text : names.texts) columns.emplace_back(trimBlanks(text));
        }

        // The width and where it comes from.
        Relation* relation = catalog_.find(source.relation);
        const auto use = uses_.byName.find(source.relation);
        const bool ruled = use != uses_.byName.end();
        std::size_t width = 0;
        std::string note;
        const std::string name = quoted(source.relation);
        const std::string ruleNote =
            ruled ? std::string("as the rules use ") + name + ", line " + std::to_string(use->second.line) : "";
        // The first source present gives the width: header row, relation in the catalog, rules,
        // first row. A header must still agree with the relation, or failing that with the rules:
        // 3 names against a relation of 2 columns are reported and nothing is loaded.
        if (!columns.empty()) {
            width = columns.size();
            note = "from its header row";
            std::size_t expected = relation != nullptr ? relation->arity() : ruled ? use->second.width : width;
            if (expected != width) {
                diagnostics_.report(
                    rows[0]->line, rows[0]->text,
                    Problem{Check::DataFile, 0, rows[0]->text.size(),
                            "the header row names " + plural(width, "column") + ", but relation " + name + " has " +
                                plural(expected, "column") +
                                (relation != nullptr ? std::string(" (from its input block or an earlier file)")
                                                     : " (" + ruleNote + ")")});
                return;
            }
        } else if (relation != nullptr) {
            width = relation->arity();
            note = "as relation " + name + " has from its input block or an earlier file";
        } else if (ruled) {
            width = use->second.width;
            note = ruleNote;
        } else if (!rows.empty()) {
            width = fieldsOf(rows[0]->text, source.format).texts.size();
            note = "as its first row has";
        } else {
            diagnostics_.reportFile(Check::DataFile, "the file holds no row and no rule uses relation " + name +
                                                         ", so its column count is unknown");
            return;
        }
        // The first CSV file of a relation sets its style; later ones leave it. The style is known
        // by now, as the first line was read above.
        if (csv && styles_.count(source.relation) == 0) styles_[source.relation] = records.style();
        // An existing relation keeps its column names, a header in this file having served only to
        // check their number. A new one without a header gets c1, c2 and so on.
        if (relation == nullptr) {
            if (columns.empty())
                for (std::size_t c = 1; c <= width; ++c) columns.push_back("c" + std::to_string(c));
            relation = &catalog_.createLoaded(source.relation, columns);
            catalog_.appendToOrder(*relation);
        }

        // Made anew for each file, since batch size and reserved room depend on this file's size;
        // the row count is passed in and taken back, so progress runs on across files.
        BlockLoader loader(workers_, cells_, diagnostics_, insight_, lines.totalBytes(), rowsRead_);
        loader.run([&] {
            loader.startBlock(*relation, 0, source.format, note);
            // Only the first non-empty record held is dropped as the header. Empty lines are
            // handed over too, as BlockLoader finds a problem's line by counting on from the first
            // line of its batch.
            bool skipped = !header;
            for (const Held& held : first) {
                if (!skipped && !held.text.empty()) {
                    skipped = true;  // the header row
                    continue;
                }
                loader.addLine(held.line, held.text, lines.bytesRead());
            }
            const bool unknownSize = lines.totalBytes() == 0;
            while (records.next(record, line)) {
                loader.addLine(line, record, lines.bytesRead());
                // With nothing buffered the next record may have to wait for input, as from a
                // pipe, so the rows so far are loaded first. When the size is known, batches are
                // left to fill up.
                if (unknownSize && lines.buffered() == 0) loader.flush();
            }
        });
        // Read after run() has returned, when the batches still in flight have been committed and
        // counted.
        rowsRead_ = loader.rowsRead();
    }

    const RuleUses& uses_;
    Catalog& catalog_;
    WorkerPool& workers_;
    CellPool& cells_;
    Diagnostics& diagnostics_;
    Insight* insight_;
    std::map<std::string, CsvStyle>& styles_;
    std::vector<FileChecksum>* checksums_;
    std::size_t rowsRead_ = 0;  // by the blocks and the files loaded so far
};

}  // namespace

// Opens no data file: it works from names and stat calls. The --load files come first, in the
// order given, then those of the directory in the order the rules first mention their relations.
DataFilePlan planDataFiles(const Options& options, const std::vector<SourceRule>& rules, const Catalog& catalog,
                           CellPool& cells, Diagnostics& diagnostics) {
    DataFilePlan plan;
    // Without files to look for, the rules are not parsed and the plan stays empty, which leaves
    // loadDataFiles nothing to do.
    if (options.loads.empty() && options.factsDir.empty()) return plan;
    plan.uses = useOfRules(rules, catalog, cells);
    const RuleUses& uses = plan.uses;
    std::vector<DataSource>& sources = plan.sources;
    std::set<std::string> named;
    for (const FileLoad& load : options.loads) {
        DataSource source{load.relation, load.path, load.format, false, load.header.value_or(options.header)};
        DataFormat ignored;
        // Only the gzip flag is wanted from the name; the format was settled with the option.
        formatOfName(load.path, ignored, source.gzip);
        sources.push_back(std::move(source));
        named.insert(load.relation);
    }
    if (!options.factsDir.empty()) {
        // "facts//" becomes "facts", so that paths in messages have one slash; a lone "/" stays.
        std::string dir = options.factsDir;
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            diagnostics.beginFile(options.factsDir);
            // stat is called again so that errno is fresh for the message, whatever beginFile did
            // to it.
            diagnostics.reportFile(Check::DataFile,
                                   ::stat(dir.c_str(), &st) != 0
                                       ? std::string("cannot read the directory (-F): ") + std::strerror(errno)
                                       : std::string("is not a directory (-F)"));
            // The relations it would have held are made empty, as for a file
            // that fails, so that the rules reading them get no word beside
            // the error that says why they are empty.
            for (const std::string& name : uses.order)
                if (uses.byName.at(name).read && named.count(name) == 0 && catalog.find(name) == nullptr)
                    plan.unusable.push_back(name);
        } else {
            // A head's file too: a relation may be an input that rules add to.
            for (const std::string& name : uses.order) {
                const RuleUse& use = uses.byName.at(name);
                // A --load or a block takes the place of the directory's file, which is then not
                // even looked for.
                if (named.count(name) != 0 || catalog.find(name) != nullptr) continue;
                if (!isFileName(name)) continue;
                // Remembered to tell, after the search, whether a bad path was already reported
                // for this name.
                const std::size_t unusable = plan.unusable.size();
                std::vector<DataSource> found;
                for (const char* extension : {".csv", ".tsv", ".facts"})
                    for (const bool gzip : {false, true}) {
                        const std::string path = dir + "/" + name + extension + (gzip ? ".gz" : "");
                        // A name that is there but leads to no file is no
                        // file to pass over in silence.
                        struct stat link {};
                        // lstat sees the link itself: a link to nothing passes here and fails the
                        // stat below, while a name that is not there is skipped.
                        if (::lstat(path.c_str(), &link) != 0) continue;
                        struct stat st {};
                        const bool leads = ::stat(path.c_str(), &st) == 0;
                        // Saved at once, since the reporting calls below may change errno; it
                        // matters only when stat failed.
                        const int error = errno;
                        if (!leads || S_ISDIR(st.st_mode)) {
                            // Two bad paths put the name in twice, which does no harm:
                            // loadDataFiles skips a relation that exists by then. A good file
                            // beside a bad path is still loaded.
                            plan.unusable.push_back(name);
                            diagnostics.beginFile(path);
                            diagnostics.reportFile(Check::DataFile,
                                                   S_ISDIR(st.st_mode) && leads
                                                       ? std::string("is a directory, not a data file (-F)")
                                                   : error == ENOENT && S_ISLNK(link.st_mode)
                                                       ? std::string("is a symbolic link to nothing (-F)")
                                                       : std::string("cannot open it (-F): ") + std::strerror(error));
                            continue;
                        }
                        DataFormat format = DataFormat::Csv;
                        bool isGzip = false;
                        formatOfName(path, format, isGzip);
                        found.push_back(DataSource{name, path, format, isGzip, options.header});
                    }
                // Several files for one relation are not merged or ranked: none is loaded, and the
                // relation counts as unusable.
                if (found.size() > 1) {
                    diagnostics.beginFile(found[0].path);
                    std::string message = "relation " + quoted(name) + " has " + plural(found.size(), "file") + " in " +
                                          quoted(options.factsDir) + ": ";
                    // Joins the paths as "a and b", or "a, b and c" for three.
                    for (std::size_t i = 0; i < found.size(); ++i)
                        message += (i == 0 ? "" : i + 1 == found.size() ? " and " : ", ") + quoted(found[i].path);
                    diagnostics.reportFile(Check::DataFile, message + "; keep one, or name one with --load");
                    plan.unusable.push_back(name);
                    continue;
                }
                if (found.size() == 1) sources.push_back(std::move(found[0]));
                // Read and given by nothing else: a missing file would leave
                // the relation empty, and every result that needs it.
                if (found.empty() && use.read && !use.head && plan.unusable.size() == unusable) {
                    plan.unusable.push_back(name);
                    diagnostics.beginFile(options.factsDir);
                    const std::string stem = dir + "/" + name;
                    diagnostics.reportFile(
                        Check::DataFile, "no file for relation " + quoted(name) + ", which a rule reads (line " +
                                             std::to_string(use.line) + ") and no block, --load or rule gives: tried " +
                                             stem + ".csv, " + stem + ".tsv and " + stem +
                                             ".facts, each also with .gz; if it is meant to be empty, make an "
                                             "empty file " +
                                             stem + ".csv");
                }
            }
        }
    }
    diagnostics.backToInput();
    return plan;
}

// Loads the sources, then gives an empty relation to the planned names still without one. The
// plan's uses are borrowed while loading, and the pools must be the ones the catalog's relations
// work with.
void loadDataFiles(const DataFilePlan& plan, Catalog& catalog, WorkerPool& workers, CellPool& cells,
                   Diagnostics& diagnostics, Insight* insight, std::map<std::string, CsvStyle>& styles,
                   std::vector<FileChecksum>* checksums) {
    if (!plan.sources.empty()) {
        FileLoader loader(plan.uses, catalog, workers, cells, diagnostics, insight, styles, checksums);
        for (const DataSource& source : plan.sources) loader.load(source);
        diagnostics.backToInput();
    }
    std::vector<std::string> meant = plan.unusable;
    // Sources are included because a file may have been refused while loading, for example when it
    // could not be opened.
    for (const DataSource& source : plan.sources) meant.push_back(source.relation);
    for (const std::string& name : meant) {
        const auto use = plan.uses.byName.find(name);
        // A relation no rule mentions is left out: there is no width to create it with, and no
        // rule that would miss it.
        if (catalog.find(name) != nullptr || use == plan.uses.byName.end()) continue;
        std::vector<std::string> columns;
        columns.resize(use->second.width);
        // Gives c1, c2 and so on, the same names as for a file without a header.
        for (std::size_t c = 0; c < columns.size(); ++c) columns[c] = std::to_string(c + 1).insert(0, 1, 'c');
        catalog.appendToOrder(catalog.createLoaded(name, columns));
    }
}
