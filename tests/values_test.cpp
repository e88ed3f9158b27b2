// Values: reading value texts, interning, and the value order of ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "values/CellPool.h"
#include "values/Row.h"
#include "values/RowReader.h"

namespace {

TEST(ValueText, ReadsNumbersAndStringsAsWritten) {
    struct Case {
        const char* text;
        CellType type;
        std::int32_t number;
        const char* string;
    };
    // The lowest number is written as -2147483647 - 1 because the literal 2147483648 does not fit
    // a 32-bit int, and the minus sign is applied only after the literal is read.
    const Case cases[] = {
        {"42", CellType::Number, 42, ""},
        {"007", CellType::Number, 7, ""},
        {"+5", CellType::Number, 5, ""},
        {"-0", CellType::Number, 0, ""},
        {"-12", CellType::Number, -12, ""},
        {" 5", CellType::Number, 5, ""},
        {"\t\r5", CellType::Number, 5, ""},
        {"12abc", CellType::Number, 12, ""},
        {"3.9", CellType::Number, 3, ""},
        {"1e5", CellType::Number, 1, ""},
        {"0x1F", CellType::Number, 0, ""},
        {"-2147483648", CellType::Number, -2147483647 - 1, ""},
        {"2147483647", CellType::Number, 2147483647, ""},
        {"000000000000002147483647", CellType::Number, 2147483647, ""},
        {"'abc'", CellType::String, 0, "abc"},
        {"''", CellType::String, 0, ""},
        {"'it's'", CellType::String, 0, "it's"},
    };
    for (const Case& c : cases) {
        const ValueParse v = parseValueText(c.text);
        ASSERT_TRUE(v.status.ok()) << c.text;
        // Only characters other than blanks after a number's digits count as dropped.
        const std::string_view text = c.text;
        // The inner search skips blanks and a sign to reach the first digit, the outer one finds
        // where the digits stop: 1 for "3.9", npos for "-12". The string cases hold no digit, so
        // both searches give npos.
        const std::size_t digitsEnd = text.find_first_not_of("0123456789", text.find_first_of("0123456789"));
        const bool dropsText = c.type == CellType::Number && digitsEnd != std::string_view::npos;
        // The parser reports where the dropped text begins, 2 for "12abc". Zero can stand for
        // nothing dropped, since at least one digit comes before any dropped text.
        EXPECT_EQ(v.dropped, dropsText ? digitsEnd : 0u) << c.text;
        EXPECT_EQ(v.cell.type, c.type) << c.text;
        if (c.type == CellType::Number) {
            EXPECT_EQ(v.cell.number, c.number) << c.text;
        } else {
            EXPECT_EQ(v.cell.text, c.string) << c.text;
        }
    }
}

TEST(ValueText, RejectsTextsThatAreNoValue) {
    // Blanks may precede a number but not a quote, and nothing may follow the closing quote.
    // 2147483648 and -2147483649 lie one step outside the 32-bit range on either side.
    for (const char* text : {"", " ", "abc", "-", "+", "+-5", " 'b'", "'", "'abc", "'a'x", "'b' ", "2147483648",
                             "-2147483649", "99999999999999999999"}) {
        const ValueParse v = parseValueText(text);
        EXPECT_FALSE(v.status.ok()) << '"' << text << '"';
        EXPECT_FALSE(v.status.message().empty());
    }
}

TEST(CellPool, InternsEachValueOnce) {
    CellPool pool;
    const CellId seven = pool.intern(parseValueText("7").cell);
    for (const char* same : {"007", "+7", "0007"}) EXPECT_EQ(pool.intern(parseValueText(same).cell), seven);
    EXPECT_EQ(pool.intern(parseValueText("-0").cell), pool.intern(parseValueText("0").cell));
    // A quoted 7 is a string, kept in a different table from the numbers, so it gets its own id
    // even though the digits match.
    const CellId quoted = pool.intern(parseValueText("'7'").cell);
    EXPECT_NE(quoted, seven);
    EXPECT_EQ(pool.cell(quoted).printed(), "'7'");
    EXPECT_EQ(pool.cell(seven).printed(), "7");
    EXPECT_EQ(pool.intern(parseValueText("'7'").cell), quoted);
    // Three values remain: the number 7, the number 0 and the string '7'.
    EXPECT_EQ(pool.size(), 3u);
}

TEST(CellPool, OrderByValueMakesIdOrderValueOrder) {
    std::vector<std::string> texts = {"'b'", "10", "'a'",  "9",          "'B'",         "-5",         "''", "'10'",
                                      "'9'", "0",  "'ab'", "'\xc3\xa9'", "-2147483648", "2147483647", "'~'"};
    // The fixed seed makes a failure repeatable with the same standard library.
    std::mt19937 random(7);
    std::shuffle(texts.begin(), texts.end(), random);
    CellPool pool;
    std::vector<CellId> ids;
    for (const std::string& t : texts) ids.push_back(pool.intern(parseValueText(t).cell));
    // Ordering renumbers the values, so ids handed out earlier are stale until they are looked up
    // in the map, which is indexed by the old id.
    const std::vector<CellId> map = pool.orderByValue();
    for (CellId& id : ids) id = map[id];
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(pool.cell(ids[i]), parseValueText(texts[i]).cell);

    std::vector<std::string> printed;
    for (CellId id = 0; id < pool.size(); ++id) printed.push_back(pool.cell(id).printed());
    // Numbers come first, by signed value, then strings by unsigned bytes: '10' precedes '9'
    // because 1 is less than 9, and the bytes from 0xc3 on sort after '~' (0x7e), which a signed
    // char comparison would reverse.
    const std::vector<std::string> expected = {"-2147483648", "-5",   "0",    "9",   "10",
                                               "2147483647",  "''",   "'10'", "'9'", "'B'",
                                               "'a'",         "'ab'", "'b'",  "'~'", "'\xc3\xa9'"};
    EXPECT_EQ(printed, expected);
    EXPECT_EQ(pool.numberEnd(), 6u);
    // Interning still finds the renumbered ids.
    EXPECT_EQ(pool.intern(parseValueText("'ab'").cell), 11u);
}

TEST(RowReader, ReadsFieldsAndReportsEveryBadOne) {
    CellPool pool;
    RowReader reader(pool);
    RowReader::Rows rows;
    // One flag per column; zero asks for ids from the pool, so the cells can be looked up there.
    const std::vector<std::uint8_t> interned(3, 0);
    reader.read("1,'x',-3\n", 3, interned, rows);
    ASSERT_EQ(rows.count, 1u);
    EXPECT_TRUE(rows.problems.empty());
    std::string printed;
    appendRow(printed, Row{rows.cells.data(), 3}, pool);
    EXPECT_EQ(printed, "1,'x',-3");

    // The same rows object is passed again, and the count is 1 rather than 2: a read replaces the
    // earlier result.
    reader.read("1, 2 \n", 2, interned, rows);
    ASSERT_EQ(rows.count, 1u);
    EXPECT_EQ(pool.cell(rows.cells[1]).number, 2);
    EXPECT_TRUE(rows.problems.empty()) << "blanks around a number are no problem";

    // Lines with errors are no rows; their problems name the line and its text.
    reader.read("5,6,7\nx,,'\n1,2\n8,9,10\n", 3, interned, rows);
    EXPECT_EQ(rows.count, 2u);
    EXPECT_EQ(rows.lines, 4u);
    ASSERT_EQ(rows.problems.size(), 4u);
    EXPECT_EQ(rows.problems[0].problem.message,
              "field 1 \"x\": not a number or a quoted string; write 'x' for the string x");
    EXPECT_EQ(rows.problems[1].problem.message, "field 2 \"\": empty value");
    EXPECT_EQ(rows.problems[1].problem.check, Check::Value);
    // Offsets count from the start of the line: in x,,' the empty field begins at 2, after the
    // first comma, and the lone quote is at 3.
    EXPECT_EQ(rows.problems[1].problem.offset, 2u);
    EXPECT_EQ(rows.problems[2].problem.offset, 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // Lines count from zero. The first line takes 6 bytes with its newline, so the bad one
        // starts at 6, and its length of 4 leaves the newline out.
        EXPECT_EQ(rows.problems[i].line, 1u);
        EXPECT_EQ(rows.problems[i].start, 6u);
        EXPECT_EQ(rows.problems[i].length, 4u);
    }
    EXPECT_EQ(rows.problems[3].line, 2u);
    EXPECT_EQ(rows.problems[3].problem.message, "the line has 2 fields, the header 3 columns");
    EXPECT_EQ(rows.problems[3].problem.check, Check::ShortLine);
    // A short line is marked at its end, just past the 3 characters of 1,2.
    EXPECT_EQ(rows.problems[3].problem.offset, 3u);
    printed.clear();
    // Rejected lines leave no gap in the cells, so the second good row starts at cell 3.
    appendRow(printed, Row{rows.cells.data() + 3, 3}, pool);
    EXPECT_EQ(printed, "8,9,10");
}

// Warnings leave the row usable, read as the value text defines it.
TEST(RowReader, WarnsAboutIgnoredTextAndStillReadsTheRow) {
    CellPool pool;
    RowReader reader(pool);
    RowReader::Rows rows;
    reader.read("9.99,1e3,7,8\n", 2, std::vector<std::uint8_t>(2, 0), rows);
    ASSERT_EQ(rows.count, 1u);
    EXPECT_EQ(pool.cell(rows.cells[0]).number, 9);
    EXPECT_EQ(pool.cell(rows.cells[1]).number, 1);
    ASSERT_EQ(rows.problems.size(), 3u);
    const std::vector<Problem*> problems = {&rows.problems[0].problem, &rows.problems[1].problem,
                                            &rows.problems[2].problem};
    EXPECT_EQ(problems[0]->check, Check::TruncatedNumber);
    EXPECT_EQ(problems[0]->offset, 1u);
    // The problem covers the ignored text only, here the .99 after the 9.
    EXPECT_EQ(problems[0]->length, 3u);
    EXPECT_EQ(problems[1]->check, Check::TruncatedNumber);
    EXPECT_EQ(problems[1]->offset, 6u);
    EXPECT_EQ(problems[2]->check, Check::ExtraFields);
    // The extra part begins at the comma after the second field, at 8, not at the 7 that follows
    // it.
    EXPECT_EQ(problems[2]->offset, 8u);
    EXPECT_EQ(problems[2]->message, "the line has 4 fields, the header 2 columns; the rest of the line is ignored");
}

// Numbers of raw columns stay raw; a string there is interned and its row
// listed, so that the caller can give the column's numbers ids.
TEST(RowReader, KeepsNumbersOfRawColumnsRawAndListsTheirStrings) {
    CellPool pool;
    RowReader reader(pool);
    RowReader::Rows rows;
    reader.read("5,7\n'a',-1\n6,'b'\nbad\n-9,0\n", 2, {1, 0}, rows);
    ASSERT_EQ(rows.count, 4u);
    // The list holds row numbers, not line numbers or ids.
    EXPECT_EQ(rows.strings[0], (std::vector<std::uint32_t>{1}));
    EXPECT_TRUE(rows.strings[1].empty()) << "a column not read raw lists nothing";
    const std::vector<std::int32_t> rawNumbers = {5, 6, -9};
    // The line "bad" yields no row, so -9, on the fifth line, is in row 3.
    const std::size_t rawRows[] = {0, 2, 3};
    // Cells lie row by row, two to a row. Raw cells hold the number itself in the form rawOf
    // gives, so they are compared directly; looking them up in the pool as ids would be wrong.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(rows.cells[rawRows[i] * 2], CellPool::rawOf(rawNumbers[i]));
    // Cell 2 is the first column of row 1. It holds a pool id among raw numbers, and only the
    // strings list tells the two apart.
    EXPECT_EQ(pool.cell(rows.cells[2]).printed(), "'a'");
    std::vector<std::string> second;
    for (std::size_t r = 0; r < rows.count; ++r) second.push_back(pool.cell(rows.cells[r * 2 + 1]).printed());
    EXPECT_EQ(second, (std::vector<std::string>{"7", "-1", "'b'", "0"}));
}

}  // namespace
