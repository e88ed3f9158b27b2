// Data files of other tools: CSV and TSV (optionally gzip-compressed) loaded
// with --load and -F, and relations written one per file with -D; what the
// text output refuses to write; and the splitting of CSV records, which the
// reading thread does line by line and the workers field by field, checked
// to agree.
#include <gtest/gtest.h>

#include <zlib.h>

#include <map>
#include <optional>
#include <random>

#include "support/RunDeduce.h"
#include "values/DelimitedFields.h"

namespace {

// Returns void because the ASSERT macros leave the function with a plain return; a failure here is
// recorded, but the calling test goes on. gzwrite returns the count of uncompressed bytes it took,
// hence the comparison with the content's size. gzclose flushes what is still buffered, so its
// result has to be checked too: a late write error shows up only there.
void writeGzip(const std::string& path, const std::string& content) {
    gzFile file = gzopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(gzwrite(file, content.data(), static_cast<unsigned>(content.size())), static_cast<int>(content.size()));
    ASSERT_EQ(gzclose(file), Z_OK);
}

// A run over files in a fresh directory: `files` are written there (a name
// ending in ".gz" compressed), IN stands for the input and DIR for the
// directory in `args`, and in the expected messages.
struct FileRun {
    // Keyed by name, so the files are written in the order of their names, not in the order a case
    // lists them. A name may lie in a subfolder, such as "w/edge.csv", if the test has made that
    // folder beforehand.
    std::map<std::string, std::string> files;
    std::vector<std::string> args;
};

// Sets up the files, puts the directory's real path into the arguments and runs the program. It
// checks nothing about the outcome; each test compares the result itself, passing its expected
// messages through inDir so that both sides hold the same paths.
RunResult runIn(const TempDir& dir, const FileRun& run) {
    for (const auto& [name, content] : run.files) {
        if (name.ends_with(".gz"))
            writeGzip(dir.file(name), content);
        else
            writeFile(dir.file(name), content);
    }
    std::vector<std::string> args;
    for (const std::string& arg : run.args) {
        std::string a = arg;
        // DIR may stand inside an argument, as in "e=DIR/e.csv", so it is replaced wherever it is
        // found and not just at the front.
        for (std::size_t at; (at = a.find("DIR")) != std::string::npos;) a.replace(at, 3, dir.path());
        args.push_back(a);
    }
    return runDeduce(args);
}

// Takes the text by value, so the table's entry stays as it is and the caller gets the filled-in
// copy. A message can name the directory several times, and the loop goes on until none is left.
std::string inDir(std::string text, const TempDir& dir) {
    for (std::size_t at; (at = text.find("DIR")) != std::string::npos;) text.replace(at, 3, dir.path());
    return text;
}

// Good files: what they load, as the text output shows it.
TEST(DataFiles, GoodFilesLoadAsTheTextOutputShows) {
    struct Case {
        std::string name;
        FileRun run;
        std::string output;
    };
    // Copies e into r, so most cases show every value twice: once as it was loaded and once after
    // it passed through a rule.
    const std::string rules = "r(X,Y)<-e(X,Y)\n";
    // Rows come out sorted with numbers before strings, whatever order the file had: 2,'a\rb'
    // stands before '','x"y'. Floats are printed in one form, so 12.50 becomes 12.5, 1e3 becomes
    // 1000.0 and -0.0 becomes 0.0. Columns without a header are named c1, c2 and so on. Where a
    // block and a file both hold 1,2, the relation keeps it once. In the -F case the text in s.csv
    // would not load as rows of numbers, so the clean result shows that the file was passed over.
    const std::vector<Case> cases = {
        {"csv with a header row, numbers (blanks around one aside), strings, empty and signed fields",
         {{{"in", rules}, {"e.csv", "from,to\n1,b\n-7,\n+3, 12\n2147483647,-2147483648\n"}},
          {"--load", "e=DIR/e.csv", "DIR/in", "-"}},
         "r(X,Y)<-e(X,Y)\n\ne(from,to)\n-7,''\n1,'b'\n3,12\n2147483647,-2147483648\n\n"
         "r(X,Y)\n-7,''\n1,'b'\n3,12\n2147483647,-2147483648\n\n"},
        {"unquoted integers past 32 bits and floats are numbers; quoted, a string",
         {{{"in", rules}, {"e.csv", "id,price\n1000000000000,12.50\n2,1e3\n3,\"1.5\"\n-9223372036854775808,-0.0\n"}},
          {"--load", "e=DIR/e.csv", "DIR/in", "-"}},
         "r(X,Y)<-e(X,Y)\n\ne(id,price)\n-9223372036854775808,0.0\n2,1000.0\n3,'1.5'\n1000000000000,12.5\n\n"
         "r(X,Y)\n-9223372036854775808,0.0\n2,1000.0\n3,'1.5'\n1000000000000,12.5\n\n"},
        {"quoted fields are strings, with quotes, a carriage return, CRLF line ends and a byte order mark",
         {{{"in", rules}, {"e.csv", "\xEF\xBB\xBFx,y\r\n\"1\",\"it's \"\"q\"\"\"\r\n2,\"a\rb\"\r\n\"\",x\"y\r\n"}},
          {"--load", "e=DIR/e.csv", "DIR/in", "-"}},
         "r(X,Y)<-e(X,Y)\n\ne(x,y)\n2,'a\rb'\n'','x\"y'\n'1','it's \"q\"'\n\n"
         "r(X,Y)\n2,'a\rb'\n'','x\"y'\n'1','it's \"q\"'\n\n"},
        {"blanks around an unquoted number and a header's names are dropped, so the join matches; other fields keep "
         "their bytes",
         {{{"in", "j(X,Y)<-e(X,Y),f(Y)\n"}, {"e.csv", "a, b\n1, 2\n3 ,\t4\n x ,\" 5\"\n"}, {"f.tsv", "2\n 4 \n x \n"}},
          {"--load", "e=DIR/e.csv", "--load", "f=DIR/f.tsv", "DIR/in", "-"}},
         "j(X,Y)<-e(X,Y),f(Y)\n\ne(a,b)\n1,2\n3,4\n' x ',' 5'\n\nf(c1)\n2\n4\n' x '\n\nj(X,Y)\n1,2\n3,4\n\n"},
        {"--header no keeps a row of names as data",
         {{{"in", rules}, {"e.csv", "a,b\n1,2\n"}}, {"--header", "no", "--load", "e=DIR/e.csv", "DIR/in", "-"}},
         "r(X,Y)<-e(X,Y)\n\ne(c1,c2)\n1,2\n'a','b'\n\nr(X,Y)\n1,2\n'a','b'\n\n"},
        {"--header yes takes the first row of names whatever follows",
         {{{"in", rules}, {"e.csv", "a,b\nc,d\n"}}, {"--header", "yes", "--load", "e=DIR/e.csv", "DIR/in", "-"}},
         "r(X,Y)<-e(X,Y)\n\ne(a,b)\n'c','d'\n\nr(X,Y)\n'c','d'\n\n"},
        {"tsv: escapes decoded, other backslashes kept, no header, empty lines and CR line ends skipped",
         {{{"in", rules}, {"e.tsv", "a\\tb\tc\\\\d\r\n\nn\\rl\tx\\qy\n1\t2\n"}},
          {"--load", "e=DIR/e.tsv", "DIR/in", "-"}},
         "r(X,Y)<-e(X,Y)\n\ne(c1,c2)\n1,2\n'a\tb','c\\d'\n'n\rl','x\\qy'\n\n"
         "r(X,Y)\n1,2\n'a\tb','c\\d'\n'n\rl','x\\qy'\n\n"},
        {"the format given after the name, and gzip",
         {{{"in", rules}, {"e.data", "1\t2\n"}, {"f.csv.gz", "x,y\n3,4\n"}},
          {"--load", "e=DIR/e.data:tsv", "--load", "e=DIR/f.csv.gz", "DIR/in", "-"}},
         "r(X,Y)<-e(X,Y)\n\ne(c1,c2)\n1,2\n3,4\n\nr(X,Y)\n1,2\n3,4\n\n"},
        {"a block and a file fill one relation; the block's columns stay",
         {{{"in", rules + "\ne(a,b)\n1,2\n5,6\n"}, {"e.csv", "x,y\n3,4\n1,2\n"}},
          {"--load", "e=DIR/e.csv", "DIR/in", "-"}},
         "r(X,Y)<-e(X,Y)\n\ne(a,b)\n1,2\n3,4\n5,6\n\nr(X,Y)\n1,2\n3,4\n5,6\n\n"},
        {"-F: relations the rules read, from every kind of file; a block's relation is not looked for",
         {{{"in", "r(X)<-p(X),q(X,_),s(X)\n\ns(a)\n1\n2\n"},
           {"p.facts", "1\n2\n3\n"},
           {"q.csv.gz", "1,x\n2,y\n"},
           {"s.csv", "this file is not read\n"}},
          {"-F", "DIR", "DIR/in", "-"}},
         "r(X)<-p(X),q(X,_),s(X)\n\ns(a)\n1\n2\n\np(c1)\n1\n2\n3\n\nq(c1,c2)\n1,'x'\n2,'y'\n\nr(X)\n1\n2\n\n"},
        {"the width from the first row when no rule uses the relation; an empty file of a ruled relation",
         {{{"in", "r(X)<-e(X,_)\n"}, {"f.csv", "1,2,3\n"}, {"e.csv", ""}},
          {"--load", "f=DIR/f.csv", "--load", "e=DIR/e.csv", "DIR/in", "-"}},
         "r(X)<-e(X,_)\n\nf(c1,c2,c3)\n1,2,3\n\ne(c1,c2)\n\nr(X)\n\n"},
    };
    for (const Case& c : cases) {
        // A fresh directory for each case, as several of them use the same file names with other
        // content.
        TempDir dir;
        const RunResult r = runIn(dir, c.run);
        // Comes before the status, so that a failing case shows its message first. Good files must
        // load without a warning either.
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.out, c.output) << c.name;
    }
}

// Bad files: every problem reported with the data file's name, line and
// column; the output is not written.
TEST(DataFiles, BadFilesAreReportedWithTheirPlace) {
    struct Case {
        std::string name;
        FileRun run;
        // The whole of standard error with DIR for the directory, including the quoted source
        // lines, the marks under them and the closing count.
        std::string err;
    };
    const std::string rules = "r(X,Y)<-e(X,Y)\n";
    const std::vector<Case> cases = {
        {"rows of another width, text after a closing quote, a number outside 64 bits, an unclosed quote",
         {{{"in", rules}, {"e.csv", "a,b\n1,2\n3\n4,5,6\n\"x\"y,2\n99999999999999999999,1\n1,\"two\nlines\"\"\n"}},
          {"--load", "e=DIR/e.csv", "DIR/in", "DIR/out"}},
         "deduce: DIR/e.csv:3:2: error: the row has 1 field, the file's rows 2 columns (from its header row)\n"
         "    3 | 3\n"
         "      |  ^\n"
         "deduce: DIR/e.csv:4:4: error: the row has 3 fields, the file's rows 2 columns (from its header row)\n"
         "    4 | 4,5,6\n"
         "      |    ^~\n"
         "deduce: DIR/e.csv:5:4: error: field 1: text after its closing double quote; a quoted field ends at a comma "
         "or the line end (a double quote inside it is written twice)\n"
         "    5 | \"x\"y,2\n"
         "      |    ^\n"
         "deduce: DIR/e.csv:6:1: error: field 1 \"99999999999999999999\": a number outside the 64-bit range; in double "
         "quotes it would be a string\n"
         "    6 | 99999999999999999999,1\n"
         "      | ^~~~~~~~~~~~~~~~~~~~\n"
         "deduce: DIR/e.csv:7:3: error: field 2: the double quote that opens it is not closed before the end of the "
         "file\n"
         "    7 | 1,\"two\n"
         "      |   ^\n"
         "deduce: 5 errors, 0 warnings\n"},
        {"a width from the rules, told in the message; a field on the second line of a record",
         {{{"in", rules}, {"e.tsv", "1\t2\t3\n"}, {"f.csv", "x,y\n\"a\nb\",-30000000000000000000\n"}},
          {"--load", "e=DIR/e.tsv", "--load", "f=DIR/f.csv", "DIR/in", "DIR/out"}},
         "deduce: DIR/e.tsv:1:4: error: the row has 3 fields, the file's rows 2 columns (as the rules use \"e\", "
         "line 1)\n"
         "    1 | 1\\t2\\t3\n"
         "      |     ^~~\n"
         "deduce: DIR/f.csv:3:4: error: field 2 \"-30000000000000000000\": a number outside the 64-bit range; in "
         "double "
         "quotes it would be a string\n"
         "    3 | b\",-30000000000000000000\n"
         "      |    ^~~~~~~~~~~~~~~~~~~~~\n"
         "deduce: 2 errors, 0 warnings\n"},
        {"a header row against the relation's block; a missing file",
         {{{"in", rules + "\ne(a,b)\n1,2\n"}, {"e.csv", "x,y,z\n1,2,3\n"}},
          {"--load", "e=DIR/e.csv", "--load", "g=DIR/none.csv", "DIR/in", "DIR/out"}},
         "deduce: DIR/e.csv:1:1: error: the header row names 3 columns, but relation \"e\" has 2 columns (from its "
         "input block or an earlier file)\n"
         "    1 | x,y,z\n"
         "      | ^~~~~\n"
         "deduce: DIR/none.csv: error: cannot open \"DIR/none.csv\" (relation \"g\"): No such file or directory\n"
         "deduce: 2 errors, 0 warnings\n"},
        {"two candidates for one name under -F: the error alone, no word that the rules read nothing",
         {{{"in", rules}, {"e.csv", "1,2\n"}, {"e.facts", "1\t2\n"}}, {"-F", "DIR", "-W", "all", "DIR/in", "DIR/out"}},
         "deduce: DIR/e.csv: error: relation \"e\" has 2 files in \"DIR\": \"DIR/e.csv\" and \"DIR/e.facts\"; keep "
         "one, or name one with --load\n"
         "deduce: 1 error, 0 warnings\n"},
        {"a -F directory that is not there: the error alone, as above",
         {{{"in", rules}}, {"-F", "DIR/none", "-W", "all", "DIR/in", "DIR/out"}},
         "deduce: DIR/none: error: cannot read the directory (-F): No such file or directory\n"
         "deduce: 1 error, 0 warnings\n"},
        {"a --load file of the wrong width beside an unknown name: the file's error alone for its relation",
         {{{"in", "r(X,Y)<-e(X,Y),f(Y)\n"}, {"e.csv", "1,2,3\n"}}, {"--load", "e=DIR/e.csv", "DIR/in", "DIR/out"}},
         "deduce: DIR/in:1:16: warning: body atom \"f(Y)\" names relation \"f\", which no block loads and no rule "
         "derives, so it matches nothing [-Wunknown-relation]\n"
         "    1 | r(X,Y)<-e(X,Y),f(Y)\n"
         "      |                ^\n"
         "deduce: DIR/e.csv:1:4: error: the row has 3 fields, the file's rows 2 columns (as the rules use \"e\", "
         "line 1)\n"
         "    1 | 1,2,3\n"
         "      |    ^~\n"
         "deduce: 1 error, 1 warning\n"},
        {"a gzip file cut off",
         {{{"in", rules},
           {"e.csv.gz",
            [] {
                // Builds the content in place: 30000 rows "0,2", "1,2" and so on. They would all
                // load without complaint, so the cut made below is the one thing wrong with the
                // file.
                std::string rows;
                for (int i = 0; i < 30000; ++i) rows += std::to_string(i) + ",2\n";
                return rows;
            }()}},
          {"--load", "e=DIR/cut.csv.gz", "DIR/in", "DIR/out"}},
         "deduce: DIR/cut.csv.gz: error: cannot read it: the file ends inside its compressed data (it is cut off)\n"
         "deduce: 1 error, 0 warnings\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        // The compressed files are written here already, because the cut copy is made from a
        // finished one before the run starts. runIn then writes the same files again, which
        // changes nothing.
        for (const auto& [name, content] : c.run.files)
            if (name.ends_with(".gz")) writeGzip(dir.file(name), content);
        // Only the last case has a file of this name; the others need no cut copy.
        if (c.run.files.count("e.csv.gz") != 0) {
            const std::string whole = readFile(dir.file("e.csv.gz"));
            // A gzip file ends with eight bytes, a checksum and the length of the data. Taking off
            // six leaves two of them, so every row can still be unpacked and only the incomplete
            // end tells that something is missing. The rows must be refused all the same.
            writeFile(dir.file("cut.csv.gz"), whole.substr(0, whole.size() - 6));
        }
        const RunResult r = runIn(dir, c.run);
        EXPECT_EQ(r.status, 1) << c.name;
        // The message is compared whole, so a change to its wording, its column or the order of
        // the errors fails the case.
        EXPECT_EQ(r.err, inDir(c.err, dir)) << c.name;
        // One bad data file is enough to keep the output from being written, even though the rules
        // and the other files may be fine.
        EXPECT_FALSE(fileExists(dir.file("out"))) << c.name;
    }
}

TEST(DataFiles, CommandLineMistakesAreUsageErrors) {
    // The messages leave out the "deduce: " in front and the usage line behind, which the loop
    // adds. No files are set up for these cases: the arguments are wrong by their wording alone.
    // The case with -D has one path, since an output directory makes OUTPUT optional.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--load", "edges.csv", "in", "out"}, "--load 'edges.csv': expected NAME=FILE, e.g. --load edge=edges.csv"},
        {{"--load", "e=edges.txt", "in", "out"},
         "--load 'e=edges.txt': the file name does not tell its format (.csv, .tsv or .facts, each optionally .gz); "
         "add :csv or :tsv"},
        {{"--load", "e(x)=a.csv", "in", "out"},
         "--load: \"e(x)\" is not a relation name (it holds one of ( ) , ' or a line break)"},
        {{"--header", "maybe", "in", "out"}, "invalid --header 'maybe' (yes, no or auto)"},
        {{"--write", "e", "in", "out"},
         "--write needs -D/--output-dir DIR, the directory the relations are written to"},
        {{"-D", "d", "--output-format", "json", "in"}, "invalid --output-format 'json' (csv or tsv)"},
        {{"-F", "a", "-F", "b", "in", "out"}, "-F/--facts may be given once"},
    };
    for (const auto& [args, message] : cases) {
        const RunResult r = runDeduce(args);
        // Status 2 with a usage line, as for the other command line mistakes; a file that cannot
        // be read gives 1 instead.
        EXPECT_EQ(r.status, 2) << message;
        EXPECT_EQ(r.err, "deduce: " + message + "\nusage: deduce [OPTION]... INPUT OUTPUT\n");
    }
}

// The acceptance case: a CSV file in the conventions of another tool, sorted,
// with everything RFC 4180 allows, comes back byte for byte through -D.
TEST(DataFiles, CsvFileWritesBackByteIdentical) {
    TempDir dir;
    // Every row holds something a careless writer would change: a comma inside quotes, doubled
    // quotes, a CRLF within a field, the string "12", which without its quotes would become a
    // number, an empty last field, and blanks around an unquoted word. The rows are already in
    // sorted order, since the program writes them sorted and the comparison below is byte for
    // byte.
    const std::string csv =
        "\xEF\xBB\xBFid,name,note\r\n"
        "1,plain,\"a, b\"\r\n"
        "2,\"say \"\"hi\"\"\",\"two\r\nlines\"\r\n"
        "3,\"12\",\r\n"
        "4, blanks ,\"x\"\"y\"\r\n";
    // An input without rules or blocks, so t comes from the data file alone.
    writeFile(dir.file("in"), "\n");
    writeFile(dir.file("t.csv"), csv);
    // The directory for -D has to exist already; the program reports a missing one as an error and
    // does not create it.
    mkdir(dir.file("out").c_str(), 0755);
    // No rule derives t, and -D by itself writes derived relations only, so --write all is needed
    // to get the loaded one back.
    const RunResult r =
        runDeduce({"--load", "t=" + dir.file("t.csv"), "-D", dir.file("out"), "--write", "all", dir.file("in")});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // The folder holds the one file and no temporary one beside it.
    EXPECT_EQ(entriesIn(dir.file("out")), std::vector<std::string>{"t.csv"});
    // Equality here covers the byte order mark and the CRLF line ends too, so the file's
    // conventions have to be kept along with its values.
    EXPECT_EQ(readFile(dir.file("out/t.csv")), csv);
}

// Text to CSV to text, and text to TSV to text, for values both formats
// hold: the same output.
TEST(DataFiles, TextToFilesToTextRoundTrips) {
    // Each value is awkward for some format: quotes of both kinds, digits that are a string, the
    // empty string, blanks at the ends, a tab and a backslash. The smallest 32-bit integer stands
    // beside the string 's', and u has a single column so that its empty string makes an otherwise
    // empty line.
    const std::string input =
        "r(X,Y)<-e(X,Y),X<100\n"
        "\n"
        "e(src,dst)\n"
        "1,'a b'\n"
        "2,'it''s \"x\"'\n"
        "-5,'12'\n"
        "3,''\n"
        "4,' lead'\n"
        "5,' 6 '\n"
        "7,'tab\there'\n"
        "8,'back\\slash'\n"
        "'s',-2147483648\n"
        "\n"
        "u(v)\n"
        "''\n"
        "'x'\n"
        "9\n";
    for (const std::string format : {"csv", "tsv"}) {
        TempDir dir;
        writeFile(dir.file("in"), input);
        mkdir(dir.file("d").c_str(), 0755);
        // One run gives both forms: the text on standard output, kept for the comparison, and the
        // files in d.
        const RunResult first =
            runDeduce({"-D", dir.file("d"), "--write", "all", "--output-format", format, dir.file("in"), "-"});
        if (format == "tsv") {
            // TSV cannot hold the string '12' (a number) nor the empty string of one column.
            EXPECT_EQ(first.status, 1);
            EXPECT_EQ(first.err,
                      "deduce: relation \"e\" holds the string \"12\", which TSV cannot hold: it would read back as "
                      "the number 12; write CSV (--output-format csv), which quotes it\n");
            // Text output was asked for as well and would have been possible, but the check comes
            // before anything is written, so neither standard output nor the folder gets a part of
            // the result.
            EXPECT_EQ(first.out, "");
            EXPECT_EQ(entriesIn(dir.file("d")).size(), 0u);
            // No files were written, so there is nothing to read back; the TSV round trip follows
            // below with values that it can hold.
            continue;
        }
        ASSERT_EQ(first.status, 0) << first.err;
        EXPECT_EQ(entriesIn(dir.file("d")), (std::vector<std::string>{"e.csv", "r.csv", "u.csv"}));
        // The number comes before the strings. The empty string is written as a pair of quotes, as
        // a row of one empty unquoted field would be an empty line.
        EXPECT_EQ(readFile(dir.file("d/u.csv")), "v\n9\n\"\"\nx\n");
        // The rules without the blocks: in the second run e and u have to come from the files,
        // while r is derived anew rather than loaded from r.csv.
        writeFile(dir.file("rules"), "r(X,Y)<-e(X,Y),X<100\n");
        // --header yes takes the first rows as column names without guessing. The files are named
        // in the order of the blocks, e before u, because the relations are printed in the order
        // they were given.
        const RunResult second = runDeduce({"--header", "yes", "--load", "e=" + dir.file("d/e.csv"), "--load",
                                            "u=" + dir.file("d/u.csv"), dir.file("rules"), "-"});
        // No warning either: nothing in the written files is doubtful to the reader.
        EXPECT_EQ(second.err, "");
        // The relations in the order of the second run (files after blocks,
        // then derived ones): the same rows and columns.
        EXPECT_EQ(second.out, first.out);
    }
    // TSV for what it can hold.
    TempDir dir;
    // As C++ escapes these are a real tab, two backslashes and a real carriage return. '-x' and
    // '+' start like numbers but are not, so TSV can hold them without quotes.
    writeFile(dir.file("in"), "\ne(a,b)\n1,'a b'\n2,'tab\tand\\\\'\n3,'line\r'\n'-x','+'\n");
    mkdir(dir.file("d").c_str(), 0755);
    const RunResult first =
        runDeduce({"-D", dir.file("d"), "--write", "all", "--output-format", "tsv", dir.file("in"), "-"});
    ASSERT_EQ(first.status, 0) << first.err;
    // No header row is written for TSV. The tab becomes \t and the carriage return \r, while each
    // of the two backslashes is doubled, which makes four in the file.
    EXPECT_EQ(readFile(dir.file("d/e.tsv")), "1\ta b\n2\ttab\\tand\\\\\\\\\n3\tline\\r\n-x\t+\n");
    writeFile(dir.file("empty"), "\n");
    const RunResult second = runDeduce({"--load", "e=" + dir.file("d/e.tsv"), dir.file("empty"), "-"});
    EXPECT_EQ(second.err, "");
    // Since the file has no names, the columns come back as c1 and c2 instead of a and b. The
    // values are the same, quoted again as the text format asks.
    EXPECT_EQ(second.out, "\ne(c1,c2)\n1,'a b'\n2,'tab\tand\\\\'\n3,'line\r'\n'-x','+'\n\n");
}

// A string the text format cannot hold is refused before anything is
// written: the output keeps its old content, and the message names the
// relation and the value and points to -D.
TEST(DataFiles, TextOutputRefusesStringsItCannotHold) {
    struct Case {
        std::string csv;
        // Only the part that differs; the "deduce: PATH: error: " before it and the advice to use
        // -D after it are added in the check.
        std::string message;
    };
    // CSV can hold all three, so they load without an error and the trouble starts only when the
    // text is to be written. The first two are values, the third a column name, which would break
    // the header line instead of a row. The line feed is shown as \n, which keeps the message on
    // one line.
    const std::vector<Case> cases = {
        {"k,v\n1,\"a,b\"\n",
         "relation \"e\" holds the string \"a,b\", which the output's text format cannot hold: a comma in it would "
         "read back as the end of the value"},
        {"k,v\n1,\"two\nlines\"\n",
         "relation \"e\" holds the string \"two\\nlines\", which the output's text format cannot hold: a line feed in "
         "it would read back as the end of the row"},
        {"\"k,1\",v\n1,x\n",
         "relation \"e\": the column name \"k,1\" cannot be written in the header of the output (it holds a comma, a "
         "\")\" or a line feed)"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        // r takes over e's second column, so in the first two cases it holds the same string; the
        // message names e, the relation that is written first.
        writeFile(dir.file("in"), "r(Y)<-e(_,Y)\n");
        writeFile(dir.file("e.csv"), c.csv);
        // An output that exists already, so the check below can tell an untouched file from one
        // that was cleared or replaced.
        writeFile(dir.file("out"), "old(x)\n");
        mkdir(dir.file("d").c_str(), 0755);
        // --header yes makes "k,v" the names, as do the quotes around "k,1" in the last case.
        // Giving -D as well shows that a text output that is refused holds back the files too.
        const RunResult r = runDeduce({"--header", "yes", "--load", "e=" + dir.file("e.csv"), "-D", dir.file("d"),
                                       dir.file("in"), dir.file("out")});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "deduce: " + dir.file("out") + ": error: " + c.message +
                             "; the text format has no escape for it: write the relations to files with -D DIR (CSV "
                             "quotes such values)\n");
        EXPECT_EQ(readFile(dir.file("out")), "old(x)\n");
        EXPECT_EQ(entriesIn(dir.file("d")).size(), 0u);
    }
}

// -D alone: no OUTPUT; --write picks relations; a missing directory and a
// --write name no relation has are errors before anything is written.
TEST(DataFiles, OutputDirectoryWritesTheRelationsAsked) {
    TempDir dir;
    writeFile(dir.file("in"), "r(X)<-p(X)\n\np(a)\n2\n1\n");
    mkdir(dir.file("d").c_str(), 0755);
    // With -D the input may be the only path.
    RunResult r = runDeduce({"-D", dir.file("d"), "--write", "r", dir.file("in")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(entriesIn(dir.file("d")), std::vector<std::string>{"r.csv"});
    // The header is X, the variable in the rule's head, and the rows 2 and 1 come out sorted.
    EXPECT_EQ(readFile(dir.file("d/r.csv")), "X\n1\n2\n");

    r = runDeduce({"-D", dir.file("d"), "--write", "nope", dir.file("in")});
    // Status 1 and no usage line: whether a name fits depends on what the input loads and derives,
    // which the command line cannot tell.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "deduce: --write nope: no relation of that name is loaded or derived\n");
    // An OUTPUT is given here too, so the last check can show that a bad directory stops the text
    // output as well.
    r = runDeduce({"-D", dir.file("none"), dir.file("in"), dir.file("out")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "deduce: -D " + dir.file("none") + ": cannot use the directory: No such file or directory\n");
    EXPECT_FALSE(fileExists(dir.file("out")));
}

// Progress counts the rows of the files on from those of the blocks.
TEST(DataFiles, ProgressCountsTheRowsOfBlocksAndFiles) {
    TempDir dir;
    writeFile(dir.file("in"), "\ne(a,b)\n1,2\n3,4\n");
    writeFile(dir.file("e.csv"), "5,6\n7,8\n");
    writeFile(dir.file("f.tsv"), "9\n");
    const RunResult r = runDeduce({"--progress", "--load", "e=" + dir.file("e.csv"), "--load", "f=" + dir.file("f.tsv"),
                                   dir.file("in"), dir.file("out")});
    EXPECT_EQ(r.status, 0);
    // Two rows from the block, two from e.csv and one from f.tsv make 5. e.csv starts with
    // numbers, so its first row counts as data and not as a header. Only this one piece is looked
    // for, as the other progress lines are not the point here.
    EXPECT_NE(r.err.find("deduce: checking: 5 rows read"), std::string::npos) << r.err;
}

// The fact directory of another Datalog engine (one tab-separated file per
// relation, no header) gives the same relations as the same rows written in
// the text format.
TEST(DataFiles, FactDirectoryLoadsLikeTheTextInput) {
    TempDir dir;
    // The edges hold the cycle 1, 2, 3 and an exit to 4, so reach needs several rounds, and named
    // joins its result with the second file.
    const std::string rules =
        "reach(X,Y)<-edge(X,Y)\nreach(X,Z)<-reach(X,Y),edge(Y,Z)\nnamed(X,N)<-reach(1,X),label(X,N)\n";
    // The blocks use c1 and c2 because a file without a header gets those names; any others would
    // make the two outputs differ. edge stands before label, the order in which the rules first
    // read them.
    writeFile(dir.file("text.dl"),
              rules + "\nedge(c1,c2)\n1,2\n2,3\n3,1\n3,4\n\nlabel(c1,c2)\n2,'two'\n4,'four words'\n3,'a\\b'\n\n");
    mkdir(dir.file("facts").c_str(), 0755);
    writeFile(dir.file("facts/edge.facts"), "1\t2\n2\t3\n3\t1\n3\t4\n");
    // The same three strings as in the blocks, but without quotes and with the backslash doubled,
    // as the tab-separated format has them: a\\b in the file is a\b as a value.
    writeFile(dir.file("facts/label.facts"), "2\ttwo\n4\tfour words\n3\ta\\\\b\n");
    writeFile(dir.file("rules.dl"), rules);
    const RunResult text = runDeduce({dir.file("text.dl"), "-"});
    const RunResult facts = runDeduce({"-F", dir.file("facts"), dir.file("rules.dl"), "-"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(facts.err, "");
    EXPECT_EQ(facts.status, 0);
    // Equal down to the byte, rules and loaded relations included, so the way the rows came in
    // leaves no trace.
    EXPECT_EQ(facts.out, text.out);
}

// Ways a run could lose a data file or give a result that is silently
// wrong: each is refused before anything is read, or said. Every case starts
// with the folders w and out; `after` are files as they must be at the end
// (an empty optional: not there). INPUT "none" does not exist, so a case that
// names it shows its refusal came before the input was opened.
TEST(DataFiles, FilesAreNeverLostOrSilentlyWrong) {
    struct Case {
        std::string name;
        FileRun run;
        int status;
        std::string err, out;
        // Has a default so that a case which prints to standard output can leave it out.
        std::map<std::string, std::optional<std::string>> after = {};
    };
    // Copies isa, so a header row wrongly read as data, or data wrongly taken for a header, shows
    // in r as well.
    const std::string tax = "r(X,Y)<-isa(X,Y)\n";
    // The first row looks like column names, but both rows are text, so nothing in the file itself
    // settles whether it is a header.
    const std::string isa = "child,parent\nsparrow,bird\n";
    // What a run gives when it keeps the doubtful row as data: the columns are c1 and c2, and
    // 'child','parent' sorts before 'sparrow','bird'.
    const std::string taxOut =
        "r(X,Y)<-isa(X,Y)\n\nisa(c1,c2)\n'child','parent'\n'sparrow','bird'\n\n"
        "r(X,Y)\n'child','parent'\n'sparrow','bird'\n\n";
    const std::string usage = "usage: deduce [OPTION]... INPUT OUTPUT\n";
    // Begins with a comment line, which the output has to repeat. It also gives a file that starts
    // as the program's own output may start.
    const std::string program = "//c\nr(X)<-p(X)\n\np(a)\n1\n";
    const std::string programOut = "//c\nr(X)<-p(X)\n\np(a)\n1\n\nr(X)\n1\n\n";
    // The warning for isa.csv under --header auto. It names the place, the reason and the option
    // that settles it; the case that uses it adds the line with the count.
    const std::string guessed =
        "deduce: DIR/isa.csv:1:1: warning: the first row may name the columns or hold data "
        "(it and the row after it are all text), so it is read as data; if it names the "
        "columns, load the file with --load isa=DIR/isa.csv:header (:noheader keeps it as "
        "data) [-Wheader-row]\n    1 | child,parent\n      | ^~~~~~~~~~~~\n";
    // Status 2 stands for a refusal before anything is read and ends with the usage line; status 1
    // for an input found wanting on reading. The cases come in groups: what OUTPUT may replace,
    // where -F and -D may point, what a missing file means, when a header is guessed, and which
    // relations -D writes. A file the program could have written is replaced without asking, even
    // one with CRLF line ends; other data needs --overwrite. DIR/./w/ and DIR/w are found to be
    // one folder although their spelling differs.
    const std::vector<Case> cases = {
        {"a data file where OUTPUT stands is refused by its name",
         {{{"isa.csv", isa}}, {"DIR/none", "DIR/isa.csv"}},
         2,
         "deduce: OUTPUT DIR/isa.csv is named like a data file (.csv), but OUTPUT is written, not read: to load it, "
         "name it with --load NAME=DIR/isa.csv, or its folder with -F; to write the result there anyway, add "
         "--overwrite\n" +
             usage,
         "",
         {{"isa.csv", isa}}},
        {"so is a compressed one, there or not",
         {{}, {"DIR/none", "DIR/new.tsv.gz"}},
         2,
         "deduce: OUTPUT DIR/new.tsv.gz is named like a data file (.tsv.gz), but OUTPUT is written, not read: to "
         "load it, name it with --load NAME=DIR/new.tsv.gz, or its folder with -F; to write the result there anyway, "
         "add --overwrite\n" +
             usage,
         "",
         {{"new.tsv.gz", std::nullopt}}},
        {"an existing OUTPUT that holds other data is refused by its first line",
         {{{"notes", "salary (USD),name\n5,ann\n"}}, {"DIR/none", "DIR/notes"}},
         2,
         "deduce: OUTPUT DIR/notes holds other data (its first line \"salary (USD),name\" is no rule, comment or "
         "relation header, as deduce writes), and OUTPUT is replaced: to load it, name it with --load "
         "NAME=DIR/notes:csv, or its folder with -F; to replace it anyway, add --overwrite\n" +
             usage,
         "",
         {{"notes", "salary (USD),name\n5,ann\n"}}},
        {"a third path is refused, not passed over",
         {{{"tax.dl", tax}, {"isa.csv", isa}}, {"DIR/tax.dl", "DIR/out.dl", "DIR/isa.csv"}},
         2,
         "deduce: unexpected 'DIR/isa.csv' after INPUT 'DIR/tax.dl' and OUTPUT 'DIR/out.dl': load data files with "
         "--load NAME=FILE, or a folder of them with -F\n" +
             usage,
         "",
         {{"isa.csv", isa}, {"out.dl", std::nullopt}}},
        {"--overwrite writes there anyway",
         {{{"in", program}, {"isa.csv", isa}}, {"--overwrite", "DIR/in", "DIR/isa.csv"}},
         0,
         "",
         "",
         {{"isa.csv", programOut}}},
        {"deduce's own output is replaced",
         {{{"in", program}, {"old.dl", "r(X,Y)<-isa(X,Y)\n\nisa(a,b)\n1,2\n"}}, {"DIR/in", "DIR/old.dl"}},
         0,
         "",
         "",
         {{"old.dl", programOut}}},
        {"so is what --print wrote",
         {{{"in", program}, {"printed", "r(X)\r\n1\r\n"}}, {"DIR/in", "DIR/printed", "--print", "r"}},
         0,
         "",
         "",
         {{"printed", "r(X)\n1\n\n"}}},
        {"an empty file",
         {{{"in", program}, {"empty", ""}}, {"DIR/in", "DIR/empty"}},
         0,
         "",
         "",
         {{"empty", programOut}}},
        {"-F and -D naming one folder by two paths is refused before anything is read",
         {{{"w/dist.csv", "1,2\n"}}, {"-F", "DIR/w", "-D", "DIR/./w/", "DIR/none"}},
         2,
         "deduce: -D DIR/./w/ and -F DIR/w are one directory: the results written there would be loaded as input by "
         "the next run; write them to another directory\n" +
             usage,
         "",
         {{"w/dist.csv", "1,2\n"}}},
        {"-F loads a head's file too: an input that rules add to",
         {{{"in", "dist(X,Y)<-edge(X,Y)\n"}, {"w/edge.csv", "1,2\n"}, {"w/dist.csv", "7,8\n"}},
          {"-F", "DIR/w", "--print", "dist", "DIR/in", "-"}},
         0,
         "",
         "dist(c1,c2)\n1,2\n7,8\n\n"},
        {"a file missing for a relation only a rule reads is an error naming the folder and the names tried",
         {{{"in", "r(X)<-entry(X)\n"}}, {"-F", "DIR/w", "DIR/in", "DIR/out.dl"}},
         1,
         "deduce: DIR/w: error: no file for relation \"entry\", which a rule reads (line 1) and no block, --load or "
         "rule gives: tried DIR/w/entry.csv, DIR/w/entry.tsv and DIR/w/entry.facts, each also with .gz; if it is "
         "meant to be empty, make an empty file DIR/w/entry.csv\ndeduce: 1 error, 0 warnings\n",
         "",
         {{"out.dl", std::nullopt}}},
        {"an empty file says the relation is meant to be empty",
         {{{"in", "r(X)<-entry(X)\n"}, {"w/entry.csv", ""}}, {"-F", "DIR/w", "DIR/in", "-"}},
         0,
         "",
         "r(X)<-entry(X)\n\nentry(c1)\n\nr(X)\n\n"},
        {"--header auto cannot tell a row of names over names: read as data, and said",
         {{{"tax.dl", tax}, {"isa.csv", isa}}, {"--load", "isa=DIR/isa.csv", "DIR/tax.dl", "-"}},
         0,
         guessed + "deduce: 0 errors, 1 warning\n",
         taxOut},
        {"the same under -F, and with a one-row file",
         {{{"tax.dl", tax}, {"w/isa.csv", "child,parent\n"}}, {"-F", "DIR/w", "DIR/tax.dl", "-"}},
         0,
         "deduce: DIR/w/isa.csv:1:1: warning: the first row may name the columns or hold data (it is all text, and "
         "no row follows), so it is read as data; if it names the columns, load the file with --load "
         "isa=DIR/w/isa.csv:header (:noheader keeps it as data) [-Wheader-row]\n    1 | child,parent\n      | "
         "^~~~~~~~~~~~\ndeduce: 0 errors, 1 warning\n",
         "r(X,Y)<-isa(X,Y)\n\nisa(c1,c2)\n'child','parent'\n\nr(X,Y)\n'child','parent'\n\n"},
        {"a text header over numbers is a header, parentheses and all",
         {{{"in", "r(X)<-pay(_,X)\n"}, {"pay.csv", "name,salary (USD)\nann,5000\n"}},
          {"--load", "pay=DIR/pay.csv", "-D", "DIR/out", "--write", "all", "DIR/in"}},
         0,
         "",
         "",
         {{"out/pay.csv", "name,salary (USD)\nann,5000\n"}, {"out/r.csv", "X\n5000\n"}}},
        {"one file with a header and one without, each chosen by its name",
         {{{"tax.dl", tax}, {"isa.csv", isa}, {"more.csv", "robin,bird\n"}},
          {"--load", "isa=DIR/isa.csv:csv:header", "--load", "isa=DIR/more.csv:noheader", "--print", "isa",
           "DIR/tax.dl", "-"}},
         0,
         "",
         "isa(child,parent)\n'robin','bird'\n'sparrow','bird'\n\n"},
        {"-D writes what the rules derive, not the inputs",
         {{{"in", "r(X)<-p(X)\n\np(a)\n1\n"}, {"w/e.csv", "1,2\n"}}, {"-D", "DIR/out", "DIR/in"}},
         0,
         "",
         "",
         {{"out/r.csv", "X\n1\n"}, {"out/p.csv", std::nullopt}}},
        {"with no rule, -D says it writes nothing",
         {{{"in", "\np(a)\n1\n"}}, {"-D", "DIR/out", "DIR/in"}},
         0,
         "deduce: warning: -D DIR/out: no rule derives a relation, so no file is written there; --write all writes "
         "the loaded ones too\n",
         "",
         {{"out/p.csv", std::nullopt}}},
        {"--write all writes every relation",
         {{{"in", "r(X)<-p(X)\n\np(a)\n1\n"}}, {"-D", "DIR/out", "--write", "all", "DIR/in"}},
         0,
         "",
         "",
         {{"out/r.csv", "X\n1\n"}, {"out/p.csv", "a\n1\n"}}},
        {"--write all takes no other --write",
         {{}, {"-D", "DIR/out", "--write", "all", "--write", "r", "DIR/none"}},
         2,
         "deduce: --write all writes every relation; --write r cannot narrow it\n" + usage,
         ""},
    };
    for (const Case& c : cases) {
        // Puts the case's name on every failure below, including one from inside a helper.
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Both folders must be there before runIn: writing "w/edge.csv" needs the first, and runs
        // with -D DIR/out need the second. If one cannot be made, the later checks would mean
        // nothing, so the test ends here.
        ASSERT_EQ(mkdir(dir.file("w").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
        const RunResult r = runIn(dir, c.run);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, inDir(c.err, dir));
        EXPECT_EQ(r.out, c.out);
        // Looks at the files after the run, so a refusal with the right message fails all the same
        // if it has touched a file.
        for (const auto& [name, content] : c.after) {
            // A value means the file must hold exactly that; an empty optional means that it must
            // not exist, which is different from being there and empty.
            if (content.has_value())
                EXPECT_EQ(readFile(dir.file(name)), *content) << name;
            else
                EXPECT_FALSE(fileExists(dir.file(name))) << name;
        }
    }
}

// The reading thread cuts CSV records at line ends outside quotes
// (csvLineEndsInQuotes, line by line); the workers read the fields
// (readRecord). On random text of commas, quotes, line feeds and letters
// both must find the same record ends.
TEST(DataFiles, RecordEndsAgreeBetweenTheLineScanAndTheFieldReader) {
    // The seed is fixed and the numbers are taken with % rather than through a distribution. The
    // standard prescribes the generator's output but not that of the distributions, so a failing
    // text comes up again on any platform.
    std::mt19937 random(19);
    // The quote is listed twice, which makes it a third of the characters. Open quotes, doubled
    // quotes and line feeds within quotes then turn up often, even in texts of at most 39
    // characters.
    const char alphabet[] = {'a', ',', '"', '\n', 'b', '"'};
    std::vector<FieldSpan> fields;
    // Passed because readRecord needs it, but not looked at: random quotes make many records
    // faulty, and the two readers have to agree on the ends of those as well.
    RecordError error;
    for (int trial = 0; trial < 3000; ++trial) {
        std::string text;
        const int length = static_cast<int>(random() % 40);
        for (int i = 0; i < length; ++i) text += alphabet[random() % sizeof alphabet];
        // Record ends by lines.
        std::vector<std::size_t> byLines;
        // Whether the line before ended inside quotes; a text starts outside them.
        bool open = false;
        // Runs up to and including the text's size, so a final line feed is followed by one more,
        // empty record: "a\n" gives the ends 1 and 2, and the empty text gives the single end 0.
        for (std::size_t start = 0; start <= text.size();) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            open = csvLineEndsInQuotes(std::string_view(text).substr(start, end - start), open);
            // A line that ends inside quotes does not end its record: for "a, line feed, b" in one
            // pair of quotes the first line adds nothing and the only end is 5. At the end of the
            // text the record ends even with its quote still open.
            if (!open || end == text.size()) byLines.push_back(end);
            start = end + 1;
        }
        // Record ends by the field reader.
        std::vector<std::size_t> byFields;
        // The same bounds as in the loop above; with < instead, the empty last record would be
        // missing from this list alone.
        for (std::size_t start = 0; start <= text.size();) {
            const std::size_t end = readRecord(text, start, DataFormat::Csv, fields, error);
            byFields.push_back(end);
            // Steps over the line feed at the record's end. After the last record this goes past
            // the size and ends the loop.
            start = end + 1;
        }
        // Stops at the first difference, so the report shows one text instead of thousands.
        ASSERT_EQ(byFields, byLines) << "text: " << text;
    }
}

}  // namespace

namespace {

// Loading a data file on several workers gives what one gives: the same
// files written, the same messages, also for records over several lines that
// straddle the batches the workers read.
TEST(DataFilesParallel, SeveralWorkersLoadAsOne) {
    std::string csv = "id,text,n\n";
    std::string tsv;
    // A fixed seed, so the rows are the same each time and a difference between worker counts is
    // not one of the data.
    std::mt19937 random(7);
    for (int i = 0; i < 60000; ++i) {
        // Out of 100 values, five give a field with a line break in quotes and five a field with a
        // doubled quote; the others give a plain word from s0 to s4999.
        const unsigned r = random() % 100;
        const std::string text = r < 5    ? "\"line\nbreak " + std::to_string(i % 977) + "\""
                                 : r < 10 ? "\"q\"\"" + std::to_string(i % 31) + "\""
                                          : "s" + std::to_string(random() % 5000);
        csv += std::to_string(random() % 100000) + "," + text + "," + std::to_string(i % 7) + "\n";
        // The \\t is a backslash and a t in the file, an escape that the workers have to decode;
        // the tab before it is the real separator.
        tsv += std::to_string(i % 3000) + "\tt\\t" + std::to_string(random() % 4000) + "\n";
        // Matches at i = 5, 20016 and 40027, so the three bad rows lie far apart and their
        // messages have to be put together from different places in the file.
        if (i % 20011 == 5) csv += "1,2\n";                      // a row of another width
        // Matches at i = 9, 25022 and 50035, again spread from the beginning of the file to near
        // its end.
        if (i % 25013 == 9) tsv += "5\t99999999999999999999\n";  // a number outside 64 bits
    }
    TempDir dir;
    // Keeps the ids of rows whose last field is 3, the ones with i % 7 == 3. Nothing reads f, so
    // it is checked and written purely because --load names it.
    writeFile(dir.file("in"), "r(X)<-e(X,_,3)\n");
    writeFile(dir.file("e.csv"), csv);
    writeGzip(dir.file("f.tsv.gz"), tsv);
    std::string first, firstErr;
    for (const std::string jobs : {"1", "3"}) {
        // A folder for each worker count, so that the second run cannot pass on files left by the
        // first.
        const std::string out = dir.file("out" + jobs);
        mkdir(out.c_str(), 0755);
        const std::vector<std::string> base = {
            "-j", jobs, "--load",      "e=" + dir.file("e.csv"), "--load", "f=" + dir.file("f.tsv.gz"),
            "-D", out,  dir.file("in")};
        // The first round runs with the bad rows still in place and must fail without writing a
        // file.
        const RunResult bad = runDeduce(base);
        EXPECT_EQ(bad.status, 1);
        EXPECT_EQ(entriesIn(out).size(), 0u);
        if (jobs == "1") {
            firstErr = bad.err;
            // Both files have to appear in the messages: the errors in e.csv must not keep
            // f.tsv.gz from being checked. Without this, two equally incomplete reports would
            // count as agreement.
            EXPECT_NE(firstErr.find("e.csv:"), std::string::npos);
            EXPECT_NE(firstErr.find("f.tsv.gz:"), std::string::npos);
        } else {
            // Compares the whole report, so the errors must come in the same order however the
            // work was divided.
            EXPECT_EQ(bad.err, firstErr);
        }
    }
    // Without the bad rows: the files written agree.
    std::string goodCsv, goodTsv;
    for (const std::string* text : {&csv, &tsv}) {
        std::string& good = text == &csv ? goodCsv : goodTsv;
        std::size_t start = 0;
        while (start < text->size()) {
            // Always finds a line feed, as every piece added above ends with one.
            const std::size_t end = text->find('\n', start);
            const std::string line = text->substr(start, end - start);
            // Matches whole lines only. A good CSV row has two commas, and a good TSV row a second
            // field starting with t, so no good line equals either of the two. A record over two
            // lines is taken apart here and put together again unchanged.
            if (line != "1,2" && line != "5\t99999999999999999999") good += line + "\n";
            start = end + 1;
        }
    }
    writeFile(dir.file("e.csv"), goodCsv);
    writeGzip(dir.file("f.tsv.gz"), goodTsv);
    // The files of the run with one worker, by name, which the later run is compared with.
    std::map<std::string, std::string> written;
    for (const std::string jobs : {"1", "3"}) {
        const std::string out = dir.file("good" + jobs);
        mkdir(out.c_str(), 0755);
        const RunResult r = runDeduce({"-j", jobs, "--load", "e=" + dir.file("e.csv"), "--load",
                                       "f=" + dir.file("f.tsv.gz"), "-D", out, "--write", "all", dir.file("in")});
        ASSERT_EQ(r.status, 0) << r.err;
        // f.csv, although the data came from a TSV file: the format follows --output-format, which
        // is CSV when not given. An assertion, since the loop below reads all three files.
        ASSERT_EQ(entriesIn(out), (std::vector<std::string>{"e.csv", "f.csv", "r.csv"}));
        for (const std::string name : {"e.csv", "f.csv", "r.csv"}) {
            // Compared whole, so the order of the rows and their quoting have to match along with
            // the values.
            const std::string content = readFile(out + "/" + name);
            if (jobs == "1")
                written[name] = content;
            else
                EXPECT_EQ(content, written[name]) << name;
        }
    }
    // Makes sure that the data really held records over two lines and that they were written with
    // their quotes. The closing quote after 5 keeps "break 50" and the like from matching.
    EXPECT_NE(written["e.csv"].find("\"line\nbreak 5\""), std::string::npos);
}

}  // namespace
