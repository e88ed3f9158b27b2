// End-to-end cases: every tests/cases/*.txt file holds a table of runs of the
// built binary, each with an input file and the exact output file, exit
// status and standard error it must produce.
//
// Case file format:
//   === name                 starts a case
//   --- args WORD...         options given before the two paths, split at blanks
//   --- input                the following lines are the input, each ending in a line feed
//   --- input raw            the following lines are joined without line feeds, with
//                            \n, \r, \t and \\ escapes, for inputs with odd line ends
//   --- output               the following lines are the expected output file;
//                            without this section the output file must not be created
//   --- status N             the expected exit status (default 0)
//   --- stderr               the following lines are the expected standard error,
//                            with IN standing for the input file's path (default: empty)
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "support/RunDeduce.h"

namespace {

struct Case {
    std::string file;
    std::string name;
    std::vector<std::string> args;
    std::string input;
    bool hasOutput = false;
    std::string output;
    int status = 0;
    std::string err;
};

std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
    }
    return out;
}

// Adds a section's lines to the case.
void append(Case& c, const std::string& section, std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        if (section == "input")
            c.input += line + "\n";
        else if (section == "input raw")
            c.input += unescape(line);
        else if (section == "output")
            c.output += line + "\n";
        else if (section == "stderr")
            c.err += line + "\n";
    }
    lines.clear();
}

// A case ends with one empty line that separates it from the next case; that
// line belongs to no section.
void finish(Case& c, const std::string& section, std::vector<std::string>& lines) {
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    append(c, section, lines);
}

std::vector<Case> loadCases() {
    std::vector<std::string> files;
    const std::string dir = std::string(DEDUCE_TEST_DATA) + "/cases";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n.size() > 4 && n.substr(n.size() - 4) == ".txt") files.push_back(dir + "/" + n);
        }
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    std::vector<Case> cases;
    for (const std::string& file : files) {
        std::ifstream in(file);
        std::string line, section;
        std::vector<std::string> lines;
        while (std::getline(in, line)) {
            if (line.rfind("=== ", 0) == 0) {
                if (!cases.empty()) finish(cases.back(), section, lines);
                cases.emplace_back();
                cases.back().file = file;
                cases.back().name = line.substr(4);
                section.clear();
                continue;
            }
            if (cases.empty()) continue;
            Case& c = cases.back();
            if (line.rfind("--- ", 0) == 0) {
                append(c, section, lines);
                section = line.substr(4);
                if (section == "output") c.hasOutput = true;
                if (section.rfind("status ", 0) == 0) c.status = std::stoi(section.substr(7));
                if (section.rfind("args ", 0) == 0) {
                    std::istringstream words(section.substr(5));
                    for (std::string word; words >> word;) c.args.push_back(word);
                }
                continue;
            }
            lines.push_back(line);
        }
        if (!cases.empty()) finish(cases.back(), section, lines);
    }
    return cases;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CaseTest : public ::testing::TestWithParam<Case> {};

TEST_P(CaseTest, ProducesExactOutput) {
    const Case& c = GetParam();
    TempDir dir;
    const std::string in = dir.file("in.txt"), out = dir.file("out.txt");
    writeFile(in, c.input);
    std::vector<std::string> args = c.args;
    args.push_back(in);
    args.push_back(out);
    const RunResult r = runDeduce(args);
    SCOPED_TRACE(c.file + ": " + c.name);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, replaceAll(c.err, "IN", in));
    EXPECT_EQ(r.out, "");
    if (c.hasOutput) {
        EXPECT_EQ(readFile(out), c.output);
    } else {
        EXPECT_FALSE(fileExists(out)) << "the output file was created";
    }
}

std::string testName(const ::testing::TestParamInfo<Case>& info) {
    std::string name;
    for (char ch : info.param.name) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Cases, CaseTest, ::testing::ValuesIn(loadCases()), testName);

}  // namespace
