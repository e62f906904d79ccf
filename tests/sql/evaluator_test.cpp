// WHERE conditions evaluated on rows: NULL and absent values, widening,
// date arithmetic, ranges, lists and patterns, shown as the rows delivered.
#include "sql/evaluator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sql/sql_diag.h"
#include "sql/support/query.h"

namespace kdm::sql::test {
namespace {

constexpr uint32_t kEvents = 1, kEventTypes = 3;

// Four events: kinds 1, NULL, 5, -1; one at the calendar's end, one
// without start time; texts, doubles and 64-bit extremes.
void FillEvents(CMemDatabase& db) {
    db.Insert(CRecord(kEvents)
                  .Int("EventID", 1)
                  .Int("EventKind", 1)
                  .Date("EventStartTime", 731312, 3723004)
                  .Text("EventText1", "abc")
                  .Real("EventDouble1", 1.5)
                  .Int("EventLogicalRing", 200)
                  .Int("EventParam1", 5));
    db.Insert(CRecord(kEvents)
                  .Int("EventID", 2)
                  .Null("EventKind")
                  .Date("EventStartTime", 3, 0)
                  .Text("EventText1", "Abd")
                  .Int("EventLogicalRing", 0));
    db.Insert(CRecord(kEvents)
                  .Int("EventID", 3)
                  .Int("EventKind", 5)
                  .Date("EventStartTime", 1649434, 0)
                  .Text("EventText1", "")
                  .Real("EventDouble1", 0)
                  .Int("EventParam1", INT64_MAX));
    db.Insert(CRecord(kEvents)
                  .Int("EventID", 4)
                  .Int("EventKind", -1)
                  .Text("EventText1", "b")
                  .Real("EventDouble1", -2)
                  .Int("EventParam1", INT64_MIN));
}

std::string Ids(CSQLSessionManager& m, const std::string& where) {
    std::string rows = RunAll(m, "SELECT EventID FROM EVENTS WHERE " + where);
    std::string out;
    for (size_t p = 0; (p = rows.find("EVENTID=", p)) != std::string::npos; p += 8)
        out +=
            (out.empty() ? "" : " ") + rows.substr(p + 8, rows.find_first_of(" |", p + 8) - p - 8);
    return rows.rfind("error", 0) == 0 ? rows : out;
}

struct Case {
    const char* where;
    const char* ids;
};

const Case kCases[] = {
    // NULL rejects the row, whatever else the condition says.
    {"EventKind = 1", "1"},
    {"EventKind IS NULL", "2"},
    {"EventKind IS NOT NULL", "1 3 4"},
    {"EventKind = 1 OR TRUE", "1 3 4"},
    {"NOT (EventKind = 1)", "3 4"},
    {"EventStartTime IS NULL", "4"},
    // A zero divisor rejects the row without error; short circuits skip it.
    {"EventKind / 0 = 1", ""},
    {"EventDouble1 / 0.0 = 1", ""},
    {"EventKind = 5 OR EventKind / 0 = 1", "3"},
    {"EventKind = 1 AND EventKind / 0 = 1", ""},
    // Unsigned fields widen with zero, signed with sign; ordering is signed.
    {"EventLogicalRing > -1", "1 2"},
    {"EventLogicalRing - 100 > 0", "1"},
    {"EventLogicalRing - 201 < 0", "1 2"},
    {"-EventKind = 1", "4"},
    {"EventKind = 1.0", "1"},
    {"EventDouble1 > EventKind", "1"},
    {"EventDouble1 * 2 = 3", "1"},
    // 64-bit overflow wraps, the one overflowing quotient included.
    {"EventParam1 + 1 < 0", "3 4"},
    {"EventParam1 / (0 - 1) < 0", "1 3 4"},
    {"EventParam1 * 2 = 10", "1"},
    // Dates: whole days, clamped to the calendar; parts of the value.
    {"EXTRACTDAY(EventStartTime + 1) = 8 AND EXTRACTHOUR(EventStartTime + 1) = 1", "1"},
    {"EXTRACTYEAR(EventStartTime - 5) = 1 AND EXTRACTDAY(EventStartTime - 5) = 1", "2"},
    {"EXTRACTYEAR(1000 + EventStartTime) = 4516 AND EXTRACTMONTH(EventStartTime + 100) = 12 AND "
     "EXTRACTDAY(EventStartTime + 100) = 30",
     "3"},
    {"EXTRACTHOUR(EventStartTime) = 1 AND EXTRACTMIN(EventStartTime) = 2 AND "
     "EXTRACTSEC(EventStartTime) = 3 "
     "AND EXTRACTMSEC(EventStartTime) = 4",
     "1"},
    {"EventStartTime > \"2003/04/07 00:00:00,000\"", "1 3"},
    {"EventStartTime - 731311 < \"0001/01/03\"", "1 2"},
    // Texts: byte order, case-sensitive patterns, upper case, concatenation.
    {"EventText1 < \"abd\"", "1 2 3"},
    {"EventText1 LIKE \"a*\"", "1"},
    {"EventText1 LIKE \"\"", "3"},
    {"EventText1 NOT LIKE \"*\"", ""},
    {"UPPER(EventText1) = \"ABD\"", "2"},
    {"EventText1 || \"x\" = \"abcx\"", "1"},
    // BETWEEN modes: bit 0 negates, bits 1 and 2 open the ends.
    {"EventID BETWEEN (1, 4)", "2 3"},
    {"EventID NOT BETWEEN (1, 4)", "1 4"},
    {"EventID BETWEEN [2, 3]", "2 3"},
    {"EventID BETWEEN (1, 3]", "2 3"},
    {"EventKind BETWEEN [0, 9]", "1 3"},
    // IN with single values and ranges; a NULL operand rejects the row.
    {"EventKind IN (5, -1 TO 0)", "3 4"},
    {"EventText1 IN (\"b\", \"a\" TO \"abz\")", "1 4"},
    {"NOT EventKind IN (1)", "error IncompTypes"},
};

TEST(Evaluation, ConditionsOnRows) {
    CMemDatabase db;
    FillEvents(db);
    CSQLSessionManager m(db.Engine());
    for (const Case& c : kCases)
        EXPECT_EQ(Ids(m, c.where), c.ids) << c.where;
}

// Shapes the evaluator runs as single operations (a field against a
// constant, two of those under AND or OR, a field BETWEEN constants) next
// to the same condition with the field inside an expression, which runs
// step by step. Both must deliver the same rows.
struct FusedCase {
    const char* fused;
    const char* stepwise;
    const char* ids;
};

const FusedCase kFusedCases[] = {
    // Integers of each width, signed order, the constant on either side.
    {"EventKind = 1", "(EventKind + 0) = 1", "1"},
    {"EventKind <> 1", "(EventKind + 0) <> 1", "3 4"},
    {"1 < EventKind", "1 < (EventKind + 0)", "3"},
    {"EventKind >= -1", "(EventKind + 0) >= -1", "1 3 4"},
    {"EventLogicalRing > 100", "(EventLogicalRing + 0) > 100", "1"},
    {"EventParam1 < 0", "(EventParam1 + 0) < 0", "4"},
    {"EventParam1 >= 5", "(EventParam1 + 0) >= 5", "1 3"},
    // Integers against doubles and doubles against integers.
    {"EventDouble1 < 1", "(EventDouble1 + 0) < 1", "3 4"},
    {"EventKind = 1.0", "(EventKind + 0) = 1.0", "1"},
    {"EventKind <= 0.5", "(EventKind + 0) <= 0.5", "4"},
    // Texts in byte order, shorter first; date/times.
    {"EventText1 >= \"abc\"", "(EventText1 || \"\") >= \"abc\"", "1 4"},
    {"\"b\" = EventText1", "\"b\" = (EventText1 || \"\")", "4"},
    {"EventText1 < \"a\"", "(EventText1 || \"\") < \"a\"", "2 3"},
    {"EventStartTime < \"2003/04/07 00:00:00,000\"",
     "(EventStartTime + 0) < \"2003/04/07 00:00:00,000\"", "2"},
    {"EventStartTime >= \"2003/04/07 01:02:03,004\"",
     "(EventStartTime + 0) >= \"2003/04/07 01:02:03,004\"", "1 3"},
    // Pairs: the second test runs only when the first does not decide, so
    // a NULL there rejects the row only then.
    {"EventKind >= 1 AND EventKind < 5", "(EventKind + 0) >= 1 AND (EventKind + 0) < 5", "1"},
    {"EventKind < 0 OR EventKind > 1", "(EventKind + 0) < 0 OR (EventKind + 0) > 1", "3 4"},
    {"EventKind = 1 OR EventID = 2", "(EventKind + 0) = 1 OR (EventID + 0) = 2", "1"},
    {"EventID = 2 OR EventKind = 1", "(EventID + 0) = 2 OR (EventKind + 0) = 1", "1 2"},
    {"EventID > 1 AND EventKind = 5", "(EventID + 0) > 1 AND (EventKind + 0) = 5", "3"},
    {"EventID > 3 AND EventKind = 5", "(EventID + 0) > 3 AND (EventKind + 0) = 5", ""},
    // Ranges with open and closed ends, negated.
    {"EventKind BETWEEN [-1, 1]", "(EventKind + 0) BETWEEN [-1, 1]", "1 4"},
    {"EventKind NOT BETWEEN (1, 5]", "(EventKind + 0) NOT BETWEEN (1, 5]", "1 4"},
    {"EventText1 BETWEEN [\"a\", \"b\"]", "(EventText1 || \"\") BETWEEN [\"a\", \"b\"]", "1 4"},
    {"EventDouble1 BETWEEN (0, 2)", "(EventDouble1 + 0) BETWEEN (0, 2)", "1"},
    // Fused tests inside larger conditions.
    {"NOT (EventKind = 1) AND EventID < 4", "NOT ((EventKind + 0) = 1) AND (EventID + 0) < 4", "3"},
    {"(EventKind = 1 OR EventKind = 5) AND (EventID < 2 OR EventID > 2)",
     "((EventKind + 0) = 1 OR (EventKind + 0) = 5) AND ((EventID + 0) < 2 OR (EventID + 0) > 2)",
     "1 3"},
};

TEST(Evaluation, FusedTestsAgreeWithStepwiseOnes) {
    CMemDatabase db;
    FillEvents(db);
    CSQLSessionManager m(db.Engine());
    for (const FusedCase& c : kFusedCases) {
        EXPECT_EQ(Ids(m, c.fused), c.ids) << c.fused;
        EXPECT_EQ(Ids(m, c.stepwise), c.ids) << c.stepwise;
    }
}

// Random conditions of the fused shapes on rows of edge values (NaN,
// negative zero, 64-bit extremes, texts that differ in length only),
// each against its stepwise form.
TEST(Evaluation, RandomFusedConditionsAgreeWithStepwiseOnes) {
    CMemDatabase db;
    std::mt19937 rng(14);
    auto pick = [&](const auto& list) -> const auto& {
        return list[rng() % std::size(list)];
    };
    const int64_t kinds[] = {-1, 0, 1, INT32_MIN, INT32_MAX};
    const int64_t rings[] = {0, 1, 255};
    const int64_t params[] = {INT64_MIN, -1, 0, 1, INT64_MAX};
    const double doubles[] = {std::nan(""), -0.0, 0.0, 1.5, -1e308, 1e308, -2.5};
    const char* const texts[] = {"", "a", "ab", "b", "\xFF", "A"};
    const uint32_t days[] = {1, 731312, 1649434};
    for (int id = 1; id <= 40; ++id) {
        CRecord r(kEvents);
        r.Int("EventID", id);
        bool null[6];
        for (bool& n : null)
            n = rng() % 5 == 0;
        null[0] ? r.Null("EventKind") : r.Int("EventKind", pick(kinds));
        null[1] ? r.Null("EventLogicalRing") : r.Int("EventLogicalRing", pick(rings));
        null[2] ? r.Null("EventParam1") : r.Int("EventParam1", pick(params));
        null[3] ? r.Null("EventDouble1") : r.Real("EventDouble1", pick(doubles));
        null[4] ? r.Null("EventText1") : r.Text("EventText1", pick(texts));
        null[5] ? r.Null("EventStartTime")
                : r.Date("EventStartTime", pick(days), uint32_t(rng() % 2 * 3600000));
        db.Insert(r);
        // An unsigned 32-bit field lives in another table.
        const int64_t systems[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
        CRecord type(kEventTypes);
        type.Int("EventTypeID", id);
        rng() % 5 == 0 ? type.Null("EventSystem") : type.Int("EventSystem", pick(systems));
        db.Insert(type);
    }
    struct Field {
        const char* name;
        const char* wrapped; // the same value through an operation
        std::vector<std::string> constants;
        const char* select = "SELECT EventID FROM EVENTS WHERE ";
    };
    const Field system = {"EventSystem",
                          "(EventSystem + 0)",
                          {"0", "1", "2147483648", "4294967295", "-1", "0.5"},
                          "SELECT EventTypeID FROM EVENTTYPES WHERE "};
    const Field fields[] = {
        system,
        {"EventKind", "(EventKind + 0)", {"-1", "0", "1", "2147483647", "1.5", "-2.5"}},
        {"EventLogicalRing", "(EventLogicalRing + 0)", {"0", "1", "255", "-1", "0.5"}},
        {"EventParam1", "(EventParam1 + 0)", {"-1", "0", "1", "9223372036854775807", "1.5"}},
        {"EventDouble1", "(EventDouble1 + 0)", {"0", "1.5", "-2.5", "1", "0.0"}},
        {"EventText1", "(EventText1 || \"\")", {"\"\"", "\"a\"", "\"ab\"", "\"b\"", "\"A\""}},
        {"EventStartTime",
         "(EventStartTime + 0)",
         {"\"2003/04/07 00:00:00,000\"", "\"2003/04/07 01:00:00,000\"", "\"0001/01/01\""}},
    };
    const char* const ops[] = {"=", "<>", "<", ">", "<=", ">="};
    const char* const opens[] = {"[", "("};
    const char* const closes[] = {"]", ")"};
    // One test, either way round, or a range; `wrap` selects the stepwise form.
    auto test = [&](const Field& f, bool wrap) {
        std::string field = wrap ? f.wrapped : f.name;
        std::string a = pick(f.constants), b = pick(f.constants);
        switch (rng() % 3) {
        case 0:
            return field + " " + pick(ops) + " " + a;
        case 1:
            return a + " " + pick(ops) + " " + field;
        default:
            return field + (rng() % 2 ? " NOT" : "") + " BETWEEN " + pick(opens) + a + ", " + b +
                   pick(closes);
        }
    };
    CSQLSessionManager m(db.Engine());
    for (int i = 0; i < 300; ++i) {
        // The same random choices for both forms.
        const uint32_t seed = rng();
        const Field& f1 = pick(fields);
        const Field* other = &pick(fields);
        if ((other == &fields[0]) != (&f1 == &fields[0]))
            other = &f1; // both from one table
        const Field& f2 = *other;
        const bool pair = rng() % 2 != 0;
        const char* join = rng() % 2 ? " AND " : " OR ";
        std::string forms[2];
        for (int wrap = 0; wrap < 2; ++wrap) {
            rng.seed(seed);
            forms[wrap] = test(f1, wrap != 0);
            if (pair)
                forms[wrap] += join + test(f2, wrap != 0);
        }
        rng.seed(seed + 1);
        EXPECT_EQ(RunAll(m, f1.select + forms[0]), RunAll(m, f1.select + forms[1]))
            << forms[0] << " / " << forms[1];
    }
}

TEST(Evaluation, WithCriteriaFilterInTheReaderAndInThePCode) {
    CMemDatabase db;
    FillEvents(db);
    CSQLSessionManager m(db.Engine());
    // Handed to the table's reader (key flags 1) or, with NOTOPT, compiled.
    for (const char* prefix : {"", "NOTOPT "}) {
        std::string head = std::string(prefix) + "SELECT EventID FROM EVENTS WITH ";
        EXPECT_EQ(RunAll(m, head + "EVENTS.EventKind IN (1, 4 TO 9)"), "EVENTID=1 | EVENTID=3");
        EXPECT_EQ(RunAll(m, head + "EVENTS.EventKind NOT IN (1)"), "EVENTID=3 | EVENTID=4")
            << prefix;
        EXPECT_EQ(RunAll(m, head + "EVENTS.EventKind IS NULL"), "EVENTID=2");
        EXPECT_EQ(RunAll(m, head + "EVENTS.EventID NOT BETWEEN (1, 4)"), "EVENTID=1 | EVENTID=4");
        EXPECT_EQ(RunAll(m, head + "EVENTS.EventText1 >= \"abc\" AND EVENTS.EventID < 4"),
                  "EVENTID=1");
        EXPECT_EQ(RunAll(m, head + "EVENTS.EventStartTime <= \"0001/01/03\""), "EVENTID=2");
    }
}

TEST(Evaluation, ResultDumpWhenDiagnosticsAreOn) {
    CMemDatabase db;
    FillEvents(db);
    CSQLSessionManager m(db.Engine());
    std::string path = ::testing::TempDir() + "eval_dump.kdm";
    std::remove(path.c_str());
    SetEngineDiagnosticsFile(path);
    SetEngineDiagnostics(true);
    std::string rows = Ids(m, "EventKind = 5");
    SetEngineDiagnostics(false);
    SetEngineDiagnosticsFile("");
    EXPECT_EQ(rows, "3");
    std::FILE* f = std::fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string text;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        text.append(buf, n);
    std::fclose(f);
    std::remove(path.c_str());
    const std::string rule(80, '-');
    EXPECT_NE(text.find(rule + "\nResult\n" + rule + "\nBOOL        TRUE\n" + rule + "\n"),
              std::string::npos);
    EXPECT_NE(text.find("BOOL        FALSE\n"), std::string::npos);
}

TEST(Evaluation, LikePatterns) {
    struct {
        const char* text;
        const char* pattern;
        bool match;
    } cases[] = {
        {"abc", "a*", true},        {"abc", "a?c", true},    {"abc", "[a-c]bc", true},
        {"abc", "*", true},         {"abc", "[!x]bc", true}, {"abc", "A*", false},
        {"abc", "ab", false},       {"abc", "*?c", true},    {"aXbYc", "a*b*c", true},
        {"ab", "a*?*?", false},     {"", "", true},          {"", "**", true},
        {"", "?", false},           {"]", "[]]", true},      {"a", "[!]]", true},
        {"]", "[!]]", false},       {"-", "[a-]", true},     {"m", "[z-a]", false},
        {"-", "[z-a]", true},       {"[ab", "[ab", true},    {"abcabd", "*abd", true},
        {"\xE9", "[a-\xFF]", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LikeMatch(c.text, std::strlen(c.text), c.pattern, std::strlen(c.pattern)),
                  c.match)
            << c.text << " LIKE " << c.pattern;
}

} // namespace
} // namespace kdm::sql::test
