// Values: reading value texts, interning, and the value order of ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "values/CellPool.h"
#include "values/ExactSum.h"
#include "values/Row.h"
#include "values/RowReader.h"

namespace {

// Each text, the value it reads as (printed), and where the ignored rest
// of a number's text starts (0: nothing but blanks is ignored).
TEST(ValueText, ReadsNumbersAndStringsAsWritten) {
    struct Case {
        const char* text;
        const char* printed;
        // Byte offset into text. Zero can double as "nothing dropped" because a number needs at
        // least one digit before any rest: in "1.5x" the number takes bytes 0 to 2, so the rest
        // starts at 3.
        std::size_t dropped;
    };
    // A point or an exponent counts as part of the number when digits follow it: "3." and "1e"
    // stop after their first digit, at offset 1, and stay integers. A number written with either
    // one in full is a float even when its value is whole, so "2.0" and "1e4" print with ".0".
    // Leading zeros do not count towards the integer range, an exponent too small for a double
    // gives 0.0, and a quote between the outer two is kept as it is.
    const Case cases[] = {
        {"42", "42", 0},
        {"007", "7", 0},
        {"+5", "5", 0},
        {"-0", "0", 0},
        {"-12", "-12", 0},
        {" 5", "5", 0},
        {"\t\r5", "5", 0},
        {"5 ", "5", 0},
        {"12abc", "12", 2},
        {"0x1F", "0", 1},
        {"3.", "3", 1},
        {"3.9", "3.9", 0},
        {"1.5x", "1.5", 3},
        {"1e5", "1e+05", 0},
        {"1e4", "10000.0", 0},
        {"2e3", "2000.0", 0},
        {"6.02E+23", "6.02e+23", 0},
        {"1e21", "1e+21", 0},
        {"1e-5", "1e-05", 0},
        {"0.1", "0.1", 0},
        {"2.0", "2.0", 0},
        {"-0.0", "0.0", 0},
        {"1e-400", "0.0", 0},
        {"1e", "1", 1},
        {"-2147483648", "-2147483648", 0},
        {"2147483648", "2147483648", 0},
        {"1000000000000", "1000000000000", 0},
        {"-9223372036854775808", "-9223372036854775808", 0},
        {"9223372036854775807", "9223372036854775807", 0},
        {"000000000000002147483647", "2147483647", 0},
        {"'abc'", "'abc'", 0},
        {"''", "''", 0},
        {"'it's'", "'it's'", 0},
    };
    for (const Case& c : cases) {
        const ValueParse v = parseValueText(c.text);
        ASSERT_TRUE(v.status.ok()) << c.text << ": " << v.status.message();
        // Comparing the printed form also checks the kind of value: 2 and 2.0 are equal in value
        // but print differently, as do 7 and '7'.
        EXPECT_EQ(v.cell.printed(), c.printed) << c.text;
        EXPECT_EQ(v.dropped, c.dropped) << c.text;
    }
}

TEST(ValueText, RejectsTextsThatAreNoValue) {
    // The near misses of the accepted texts: a blank may surround a number but not a quoted
    // string, and a lone quote cannot both open and close one. An integer past 64 bits is refused
    // rather than turned into a float, and a float too large is an error although one too small,
    // such as 1e-400, reads as 0.0.
    for (const char* text :
         {"", " ", "abc", "-", "+", "+-5", " 'b'", "'", "'abc", "'a'x", "'b' ", ".5", "9223372036854775808",
          "-9223372036854775809", "99999999999999999999", "1e400", "-1.5e309"}) {
        const ValueParse v = parseValueText(text);
        EXPECT_FALSE(v.status.ok()) << '"' << text << '"';
        EXPECT_FALSE(v.status.message().empty());
    }
}

// Integers and floats order by value together, exactly, an integer before a
// float of the same value; they are different values.
// Sums whose exact value rounds to a double that adding in order would
// miss: cancellation, partial sums past the double range, ties, the
// smallest doubles, and integers beyond a double's 53 bits.
TEST(ExactSum, RoundsTheExactSumDividedByTheCountOnce) {
    // tiny is the smallest positive double, so half of it is a tie between 0 and tiny. Two times
    // big is past the largest double, about 1.8e308, yet big itself is not.
    const double tiny = std::ldexp(1.0, -1074), big = 1e308;
    struct Case {
        std::vector<double> floats;
        std::vector<long long> integers;
        std::uint64_t divisor;
        // INFINITY stands for a result that fits no finite double; rounded() must then return
        // false, and its output is not compared.
        double expected;
    } cases[] = {
        {{0.1, 0.2, 0.3}, {}, 1, 0.6},
        {{0.1, 0.2, 0.3}, {}, 3, 0.2},
        {{1e100, 1.0, -1e100}, {}, 1, 1.0},
        {{big, big, -big}, {}, 1, big},
        {{big, big}, {}, 2, big},
        {{big, big}, {}, 1, INFINITY},
        {{1.0, std::ldexp(1.0, -53)}, {}, 1, 1.0},                               // a tie: to even
        {{1.0, std::ldexp(1.0, -53), tiny}, {}, 1, 1.0 + std::ldexp(1.0, -52)},  // just past it
        {{tiny}, {}, 2, 0.0},                                                    // half the least: to even
        {{tiny, tiny, tiny}, {}, 2, 2 * tiny},
        {{tiny}, {}, 3, 0.0},
        {{-0.5}, {1}, 1, 0.5},
        {{}, {9007199254740993LL, 9007199254740992LL}, 2, 9007199254740992.0},
        {{}, {9007199254740993LL}, 1, 9007199254740992.0},
        {{}, {9007199254740995LL}, 1, 9007199254740996.0},
        {{}, {-7}, 2, -3.5},
        {{}, {1, 1}, 3, 2.0 / 3.0},
        {{-1e-300, -2e-300}, {}, 3, -1e-300},
    };
    for (const Case& c : cases) {
        // The divisor goes in once, at the end, so the sum itself may lie outside the double
        // range: big + big divided by 2 must give big, while the same sum divided by 1 must be
        // reported as not finite.
        ExactSum sum;
        for (const double f : c.floats) sum.add(f);
        // The integers go in as 128-bit values, not through a double: 9007199254740993 is 2^53 +
        // 1, which a double cannot hold, so a conversion here would round before the sum is taken.
        for (const long long i : c.integers) sum.add(static_cast<__int128>(i));
        double out = 0;
        const bool finite = sum.rounded(c.divisor, out);
        if (std::isinf(c.expected)) {
            EXPECT_FALSE(finite) << c.floats.size();
        } else {
            EXPECT_TRUE(finite);
            // A case made of integers alone has no first float, so the message prints 0 instead of
            // reading an empty vector.
            EXPECT_EQ(out, c.expected) << "divisor " << c.divisor << ", first " << (c.floats.empty() ? 0 : c.floats[0]);
        }
    }
    // The order of adding changes nothing.
    std::mt19937 random(3);
    std::vector<double> values;
    // Signed 32-bit values scaled by powers of two from 2^-100 to 2^99. With magnitudes this far
    // apart, plain double addition would lose different low bits in different orders.
    for (int i = 0; i < 200; ++i)
        values.push_back(
            std::ldexp(static_cast<double>(random()) - 2147483648.0, static_cast<int>(random() % 200) - 100));
    double first = 0;
    // Round 0 supplies the reference, so its own comparison holds trivially; the four later
    // shuffles are the real check. The comparison is exact, with no tolerance, since the same
    // exact sum must round to the same double.
    for (int round = 0; round < 5; ++round) {
        std::shuffle(values.begin(), values.end(), random);
        ExactSum sum;
        for (const double v : values) sum.add(v);
        double out = 0;
        ASSERT_TRUE(sum.rounded(7, out));
        if (round == 0) first = out;
        EXPECT_EQ(out, first);
    }
}

TEST(Number, OrdersIntegersAndFloatsByValueExactly) {
    // 2^53, from where doubles no longer hold every integer. 2^53 + 1 converted to a double would
    // round back to 2^53 and look equal, and the tie rule would then put the integer first, the
    // reverse of what the next line expects.
    const Number two53 = Number::real(9007199254740992.0);
    EXPECT_LT(two53, Number::integer(9007199254740993));
    EXPECT_GT(two53, Number::integer(9007199254740991));
    EXPECT_LT(Number::integer(9007199254740992), two53);
    // compareValues() looks at the value alone and reports a tie here, while operator< on the line
    // above breaks that tie by kind. The two must not be used interchangeably.
    EXPECT_TRUE(compareValues(Number::integer(9007199254740992), two53) == 0);
    EXPECT_LT(Number::integer(2), Number::real(2.0));
    EXPECT_LT(Number::real(2.0), Number::real(2.5));
    EXPECT_LT(Number::real(2.5), Number::integer(3));
    EXPECT_NE(Number::integer(1), Number::real(1.0));
    // The float is 2^63, one past INT64_MAX, so it has no 64-bit integer form; an ordering that
    // cast the float to an integer would overflow here, and with -1e300 below.
    EXPECT_LT(Number::integer(INT64_MAX), Number::real(9223372036854775808.0));
    EXPECT_GT(Number::integer(INT64_MIN), Number::real(-1e300));
    // Both zeros must be one value, or the pool could give two ids to what prints alike as 0.0.
    EXPECT_EQ(Number::real(-0.0), Number::real(0.0));
}

TEST(CellPool, InternsEachValueOnce) {
    CellPool pool;
    const CellId seven = pool.intern(parseValueText("7").cell);
    // The pool goes by the value read, not by its spelling, so leading zeros and a plus sign lead
    // to the same id.
    for (const char* same : {"007", "+7", "0007"}) EXPECT_EQ(pool.intern(parseValueText(same).cell), seven);
    EXPECT_EQ(pool.intern(parseValueText("-0").cell), pool.intern(parseValueText("0").cell));
    const CellId quoted = pool.intern(parseValueText("'7'").cell);
    EXPECT_NE(quoted, seven);
    EXPECT_EQ(pool.cell(quoted).printed(), "'7'");
    EXPECT_EQ(pool.cell(seven).printed(), "7");
    EXPECT_EQ(pool.intern(parseValueText("'7'").cell), quoted);
    // Three values remain from all the calls above: the numbers 7 and 0 and the string '7'.
    EXPECT_EQ(pool.size(), 3u);
}

TEST(CellPool, OrderByValueMakesIdOrderValueOrder) {
    std::vector<std::string> texts = {"'b'", "10", "'a'",  "9",          "'B'",         "-5",         "''", "'10'",
                                      "'9'", "0",  "'ab'", "'\xc3\xa9'", "-2147483648", "2147483647", "'~'"};
    // Wide numbers among them: past 32 bits, and floats, one equal to an integer.
    for (const char* wide : {"9.5", "10.0", "-1e10", "5000000000", "-3.25"}) texts.push_back(wide);
    std::mt19937 random(7);
    // Shuffled so that the ids handed out at first have nothing to do with value order, and
    // orderByValue() has to do the sorting.
    std::shuffle(texts.begin(), texts.end(), random);
    CellPool pool;
    std::vector<CellId> ids;
    for (const std::string& t : texts) ids.push_back(pool.intern(parseValueText(t).cell));
    // The result is indexed by old id and holds the new one. Ids taken before the call are stale
    // after it and must be translated through the map, as the next line does.
    const std::vector<CellId> map = pool.orderByValue();
    for (CellId& id : ids) id = map[id];
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(pool.cell(ids[i]), parseValueText(texts[i]).cell);

    std::vector<std::string> printed;
    // Ids are dense, from 0 to size() - 1, so walking them in turn lists the values in their id
    // order.
    for (CellId id = 0; id < pool.size(); ++id) printed.push_back(pool.cell(id).printed());
    // Strings compare by unsigned bytes: '10' comes before '9' because "1" is less than "9", and
    // the string starting with byte 0xc3 comes after '~', which is 0x7e. With signed bytes it
    // would come first among the nonempty strings.
    const std::vector<std::string> expected = {
        "-1e+10",     "-2147483648", "-5",   "-3.25", "0",   "9",   "9.5",  "10",  "10.0", "2147483647",
        "5000000000", "''",          "'10'", "'9'",   "'B'", "'a'", "'ab'", "'b'", "'~'",  "'\xc3\xa9'"};
    EXPECT_EQ(printed, expected);
    // The numbers hold ids 0 to 10, so 11 is both the end of the numbers and the id of the first
    // string, ''. A single comparison with numberEnd() thus tells the two kinds apart among
    // ordered ids.
    EXPECT_EQ(pool.numberEnd(), 11u);
    // Interning still finds the renumbered ids.
    EXPECT_EQ(pool.intern(parseValueText("'ab'").cell), 16u);
    // Computed numbers get ids above the ordered ones, and merging puts
    // every id in value order again.
    // So do computed strings, among numbers computed at the same time.
    const CellId fresh[] = {pool.numberId(Number::real(9.75)),  pool.stringId("aa"),
                            pool.numberId(Number::integer(-6)), pool.stringId("\xff"),
                            pool.numberId(Number::integer(1)),  pool.stringId(""),
                            pool.numberId(Number::real(1e300)), pool.stringId("0")};
    EXPECT_EQ(pool.numberId(Number::integer(9)), 5u) << "an ordered number keeps its id";
    EXPECT_EQ(pool.stringId("ab"), 16u) << "an ordered string keeps its id";
    // The empty string was ordered already, so the stringId("") among the fresh ids added nothing:
    // seven of those eight calls create a value, and the merge below grows the pool from 20 values
    // to 27.
    EXPECT_EQ(pool.stringId(""), 11u);
    // A computed value is found again before the merge too, so asking twice does not create a
    // second id.
    EXPECT_EQ(pool.numberId(Number::real(9.75)), fresh[0]);
    EXPECT_EQ(pool.stringId("aa"), fresh[1]);
    // stringAt() gives the bare bytes, whereas printed() puts quotes around them.
    EXPECT_EQ(pool.stringAt(fresh[3]), "\xff");
    EXPECT_EQ(pool.cell(fresh[1]).printed(), "'aa'");
    Number number;
    // A false return is how numberAt() says that the id belongs to a string.
    EXPECT_FALSE(pool.numberAt(fresh[1], number));
    // This map covers ordered ids as well as fresh ones, because new values push old ones up: four
    // new numbers and the strings '0' and 'aa' sort before 'ab', which moves from 16 to 22. Any id
    // kept across the merge has to go through it.
    const std::vector<CellId> merged = pool.mergeNewValues();
    printed.clear();
    for (CellId id = 0; id < pool.size(); ++id) printed.push_back(pool.cell(id).printed());
    EXPECT_EQ(printed, (std::vector<std::string>{"-1e+10",     "-2147483648", "-6",     "-5",   "-3.25", "0",
                                                 "1",          "9",           "9.5",    "9.75", "10",    "10.0",
                                                 "2147483647", "5000000000",  "1e+300", "''",   "'0'",   "'10'",
                                                 "'9'",        "'B'",         "'a'",    "'aa'", "'ab'",  "'b'",
                                                 "'~'",        "'\xc3\xa9'",  "'\xff'"}));
    EXPECT_EQ(pool.cell(merged[fresh[0]]).printed(), "9.75");
    EXPECT_EQ(pool.cell(merged[fresh[1]]).printed(), "'aa'");
    EXPECT_EQ(pool.cell(merged[fresh[3]]).printed(), "'\xff'");
    EXPECT_EQ(pool.cell(merged[16]).printed(), "'ab'");
    EXPECT_EQ(pool.stringId("aa"), merged[fresh[1]]) << "a merged string is an ordered one";
}

TEST(RowReader, ReadsFieldsAndReportsEveryBadOne) {
    CellPool pool;
    RowReader reader(pool);
    RowReader::Rows rows;
    // One flag per column: 0 has the column's numbers interned, 1 keeps those that fit 32 bits as
    // raw numbers.
    const std::vector<std::uint8_t> interned(3, 0);
    reader.read("1,'x',-3\n", 3, interned, rows);
    ASSERT_EQ(rows.count, 1u);
    EXPECT_TRUE(rows.problems.empty());
    std::string printed;
    appendRow(printed, Row{rows.cells.data(), 3}, pool);
    EXPECT_EQ(printed, "1,'x',-3");

    reader.read("1, 2 \n", 2, interned, rows);
    // The count is 1 again, not 2: read() replaces what the previous call left in rows, so a
    // caller must use up the rows before reading more.
    ASSERT_EQ(rows.count, 1u);
    EXPECT_EQ(pool.cell(rows.cells[1]).number, Number::integer(2));
    EXPECT_TRUE(rows.problems.empty()) << "blanks around a number are no problem";

    // Lines with errors are no rows; their problems name the line and its text.
    reader.read("5,6,7\nx,,'\n1,2\n8,9,10\n", 3, interned, rows);
    // Of the four lines, the second and third are rejected. The second still reports all three of
    // its bad fields, since reading goes on past the first, and this makes four problems with the
    // short line's one.
    EXPECT_EQ(rows.count, 2u);
    EXPECT_EQ(rows.lines, 4u);
    ASSERT_EQ(rows.problems.size(), 4u);
    EXPECT_EQ(rows.problems[0].problem.message,
              "field 1 \"x\": not a number or a quoted string; write 'x' for the string x");
    EXPECT_EQ(rows.problems[1].problem.message, "field 2 \"\": empty value");
    EXPECT_EQ(rows.problems[1].problem.check, Check::Value);
    // Offsets count from the start of the line, not of the text: in "x,,'" the empty second field
    // lies at 2 and the lone quote at 3.
    EXPECT_EQ(rows.problems[1].problem.offset, 2u);
    EXPECT_EQ(rows.problems[2].problem.offset, 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // Lines count from 0. This one starts at byte 6, after "5,6,7" and its newline, and its
        // length of 4 leaves out its own newline.
        EXPECT_EQ(rows.problems[i].line, 1u);
        EXPECT_EQ(rows.problems[i].start, 6u);
        EXPECT_EQ(rows.problems[i].length, 4u);
    }
    EXPECT_EQ(rows.problems[3].line, 2u);
    EXPECT_EQ(rows.problems[3].problem.message, "the line has 2 fields, the header 3 columns");
    EXPECT_EQ(rows.problems[3].problem.check, Check::ShortLine);
    // Offset 3 is the end of "1,2", the place where the third field is lacking.
    EXPECT_EQ(rows.problems[3].problem.offset, 3u);
    printed.clear();
    // Cells lie row after row, and rejected lines leave no gap: the fourth line is the second row
    // kept, so with three columns it starts at cell 3.
    appendRow(printed, Row{rows.cells.data() + 3, 3}, pool);
    EXPECT_EQ(printed, "8,9,10");
}

// Warnings leave the row usable, read as the value text defines it.
TEST(RowReader, WarnsAboutIgnoredTextAndStillReadsTheRow) {
    CellPool pool;
    RowReader reader(pool);
    RowReader::Rows rows;
    reader.read("9.x,1ee3,7,8\n", 2, std::vector<std::uint8_t>(2, 0), rows);
    ASSERT_EQ(rows.count, 1u);
    EXPECT_EQ(pool.cell(rows.cells[0]).number, Number::integer(9));
    EXPECT_EQ(pool.cell(rows.cells[1]).number, Number::integer(1));
    ASSERT_EQ(rows.problems.size(), 3u);
    const std::vector<Problem*> problems = {&rows.problems[0].problem, &rows.problems[1].problem,
                                            &rows.problems[2].problem};
    EXPECT_EQ(problems[0]->check, Check::TruncatedNumber);
    // The number 9 ends before the point, so the ignored part is ".x", two bytes from offset 1.
    // The second field starts at 4, and its rest "ee3" at 5.
    EXPECT_EQ(problems[0]->offset, 1u);
    EXPECT_EQ(problems[0]->length, 2u);
    EXPECT_EQ(problems[1]->check, Check::TruncatedNumber);
    EXPECT_EQ(problems[1]->offset, 5u);
    EXPECT_EQ(problems[2]->check, Check::ExtraFields);
    // Offset 8 is the comma after the second field, where the ignored rest of the line begins.
    EXPECT_EQ(problems[2]->offset, 8u);
    EXPECT_EQ(problems[2]->message, "the line has 4 fields, the header 2 columns; the rest of the line is ignored");
}

// Numbers of raw columns stay raw; a string there is interned and its row
// listed, so that the caller can give the column's numbers ids.
TEST(RowReader, KeepsNumbersOfRawColumnsRawAndListsTheirStrings) {
    CellPool pool;
    RowReader reader(pool);
    RowReader::Rows rows;
    reader.read("5,7\n'a',-1\n6,'b'\nbad\n-9,0\n5000000000,1\n", 2, {1, 0}, rows);
    ASSERT_EQ(rows.count, 5u);
    EXPECT_EQ(rows.strings[0], (std::vector<std::uint32_t>{1, 4})) << "a wide number is interned as a string is";
    // Cell 8 is row 4, column 0, with two columns to a row. The value does not fit the 32 bits of
    // a raw number, hence the id.
    EXPECT_EQ(pool.cell(rows.cells[8]).printed(), "5000000000");
    EXPECT_TRUE(rows.strings[1].empty()) << "a column not read raw lists nothing";
    const std::vector<std::int32_t> rawNumbers = {5, 6, -9};
    const std::size_t rawRows[] = {0, 2, 3};
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(rows.cells[rawRows[i] * 2], CellPool::rawOf(rawNumbers[i]));
    EXPECT_EQ(pool.cell(rows.cells[2]).printed(), "'a'");
    std::vector<std::string> second;
    // The second column was not read raw, so each of its cells is an id the pool can look up,
    // number or string.
    for (std::size_t r = 0; r < rows.count; ++r) second.push_back(pool.cell(rows.cells[r * 2 + 1]).printed());
    EXPECT_EQ(second, (std::vector<std::string>{"7", "-1", "'b'", "0", "1"}));
}

}  // namespace
