// The reports of a table of results, against the outputs kept in golden/ from before the
// reports were rebuilt: the text byte for byte, the JSON the same document under "ports"
// beside its schema number. And every outcome named where the manual lists them.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "porttest.h"

namespace {

using namespace porttest;

// Binary mode keeps line ends as they are, which a comparison byte for byte needs. A file that
// cannot be opened fails the test but still yields an empty string, so callers carry on and must
// cope with empty text.
std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Golden(const std::string& name)
{
    return Slurp(std::string(PORTTEST_GOLDEN_DIR) + "/" + name);
}

// Results as the engine makes them, with every field and outcome the reports show: passes,
// faults with a first difference, ports that never ran, what finding the wiring reports,
// and text that JSON must escape (quotes, a backslash, control characters, UTF-8).
std::vector<std::pair<std::string, std::vector<PortResult>>> Cases()
{
    // The name of each case is also the stem of its golden files, such as loopback_pass.txt and
    // loopback_pass.json. A value changed below has to be matched in those files.
    std::vector<std::pair<std::string, std::vector<PortResult>>> cases;
    // 1. a looped port that passed at two rates, counters, handshake
    {
        PortResult p;
        p.port = {"/dev/ttyS4", "OCTA-422", "COM-A", "0000:03:00.0"};
        p.mode = Wiring::loopback;
        p.peer = "/dev/ttyS4";
        p.result = Outcome::pass;
        // Looped and open lines are mixed, so the reports have to show both states.
        p.handshake = {true, LineLoop::looped, LineLoop::open, LineLoop::looped};
        p.verdict = "looped: every byte arrived unchanged at 9600, 115200";
        for (long rate : {9600L, 115200L}) {
            RateResult r;
            r.rate = rate;
            r.sent = r.received = 4096;
            cardlib::LineCounters c;
            c.rx = 4096;
            c.tx = 4096;
            r.counters = c;
            // Gives 9408 at 9600 and 112896 at 115200, close to the rate but not equal, so a
            // report that printed the set rate in its place would be noticed.
            r.measuredRate = double(rate) * 0.98;
            r.rateVerdict = RateVerdict::asSet;
            r.rateMeaning =
                "measured " + std::to_string(long(rate * 0.98)) + " bit/s at " + std::to_string(rate) + ": as set";
            p.rates.push_back(r);
        }
        cases.push_back({"loopback_pass", {p}});
    }
    // 2. a pair with faults, first difference, errors counted, text with quotes and control chars
    {
        // The two ends name each other as peer but differ in result, model and rates, so a report
        // that mixed them up would not match.
        PortResult a, b;
        a.port = {"/dev/ttyS5", "", "", ""};
        b.port = {"/dev/ttyS6", "OCTA-485", "COM-C", "0000:04:00.0"};
        a.mode = b.mode = Wiring::pair;
        a.peer = b.port.node;
        b.peer = a.port.node;
        a.result = Outcome::fail;
        b.result = Outcome::pass;
        a.verdict = "wired to /dev/ttyS6: at 9600 3 lost, 1 extra, 2 changed of 1000 bytes (first at byte 17)";
        // Holds quotes, a tab, a backslash and a control byte in one string, each of which JSON
        // has to write as an escape.
        b.verdict = "wired to \"/dev/ttyS5\" on a shared pair\tof wires\\ (it also hears its own bytes)\x01";
        RateResult r;
        r.rate = 9600;
        r.result = Outcome::fail;
        r.sent = 1000;
        // The numbers agree with one another: 1000 sent less 3 lost plus 1 extra is 998. Changed
        // bytes still arrive, so they do not alter the count.
        r.received = 998;
        r.lost = 3;
        r.extra = 1;
        r.changed = 2;
        r.firstDifference = Difference{17, "41 42 [43] 44", "41 42 [53] 44"};
        cardlib::LineCounters c;
        c.rx = 998;
        c.tx = 1000;
        // The error counts all differ, so two of them exchanged in a report would show.
        c.frame = 2;
        c.overrun = 1;
        c.parity = 0;
        c.brk = 3;
        c.bufferOverrun = 4;
        r.counters = c;
        r.measuredRate = 76543;
        r.rateVerdict = RateVerdict::eightFast;
        r.rateMeaning = "measured 76543 bit/s at 9600: bytes arrive 8 times faster";
        a.rates.push_back(r);
        // Counters, first difference and measured rate are left unset here, to show how the
        // reports treat a rate without them.
        RateResult s;
        s.rate = 9600;
        s.sent = s.received = 1000;
        s.ownEcho = true;
        s.rateMeaning = "too few bytes arrived to measure the rate";
        b.rates.push_back(s);
        RateResult t;
        t.rate = 57600;
        t.result = Outcome::badRate;
        t.rateMeaning = "the port cannot be set to this rate";
        b.rates.push_back(t);
        cases.push_back({"pair_faults", {a, b}});
    }
    // 3. ports that never ran: busy with holders, no such port, no access, error
    {
        PortResult busy;
        busy.port = {"/dev/ttyS7", "OCTA-422", "COM-D", "0000:03:00.0"};
        busy.mode = Wiring::find;
        busy.result = Outcome::busy;
        // Two holders, so that the way several are listed is covered as well.
        busy.holders = {{1234, "ModemManager"}, {99, "getty"}};
        busy.reason = "/dev/ttyS7 is held by ModemManager (pid 1234), getty (pid 99)";
        busy.verdict = busy.reason;
        PortResult none;
        none.port.node = "/dev/ttyS10";
        none.mode = Wiring::find;
        none.result = Outcome::noSuchPort;
        none.reason = none.verdict = "/dev/ttyS10: no such serial port";
        PortResult access;
        access.port.node = "/dev/ttyS11";
        access.mode = Wiring::find;
        access.result = Outcome::noAccess;
        // Reason and verdict differ here, unlike in the neighbouring results, so a report that
        // took one for the other would be caught.
        access.reason = "no access";
        access.verdict = "no access to /dev/ttyS11";
        PortResult error;
        error.port.node = "/dev/ttyS12";
        error.mode = Wiring::find;
        error.result = Outcome::error;
        // Characters of two and three bytes in UTF-8, which must come through the reports whole.
        error.reason = error.verdict = "the test failed: ü \xe2\x80\x94 odd";
        cases.push_back({"not_run", {busy, none, access, error}});
    }
    // 4. finding the wiring: a bus heard, no answer, stopped, slower and unknown verdicts
    {
        PortResult bus;
        bus.port = {"/dev/ttyS4", "OCTA-485", "COM-A", "0000:03:00.0"};
        bus.mode = Wiring::find;
        bus.result = Outcome::fail;
        bus.peer = "/dev/ttyS5";
        // With the peer these make three ports heard, which is the "and 2 more" of the verdict.
        bus.alsoHeard = {"/dev/ttyS6", "/dev/ttyS7"};
        bus.verdict = "hears several ports (/dev/ttyS5 and 2 more): a shared bus";
        PortResult quiet;
        quiet.port = {"/dev/ttyS8", "OCTA-422", "COM-E", "0000:03:00.0"};
        quiet.mode = Wiring::find;
        quiet.result = Outcome::noAnswer;
        quiet.verdict = "connected to nothing that answers";
        PortResult loop;
        loop.port = {"/dev/ttyS9", "OCTA-422", "COM-F", "0000:03:00.0"};
        loop.mode = Wiring::find;
        loop.peer = loop.port.node;
        loop.result = Outcome::stopped;
        loop.verdict = "looped: stopped before the test ended";
        RateResult slow;
        slow.rate = 19200;
        slow.result = Outcome::pass;
        slow.sent = slow.received = 2048;
        slow.measuredRate = 4000;
        slow.rateVerdict = RateVerdict::slower;
        slow.rateMeaning = "measured 4000 bit/s at 19200: much slower";
        loop.rates.push_back(slow);
        RateResult eight;
        eight.rate = 38400;
        eight.result = Outcome::noAnswer;
        eight.sent = 2048;
        eight.lost = 2048;
        // Exactly an eighth of 38400, in keeping with the verdict. The 200000 at 57600 further
        // down is likewise about 3.5 times.
        eight.measuredRate = 4800;
        eight.rateVerdict = RateVerdict::eightSlow;
        eight.rateMeaning = "8 times slower";
        loop.rates.push_back(eight);
        RateResult fast;
        fast.rate = 57600;
        fast.result = Outcome::stopped;
        fast.sent = 100;
        fast.received = 50;
        fast.measuredRate = 200000;
        fast.rateVerdict = RateVerdict::faster;
        fast.rateMeaning = "3.5 times faster";
        loop.rates.push_back(fast);
        cases.push_back({"wiring_found", {bus, quiet, loop}});
    }
    // No ports at all: the reports must still produce their fixed output for an empty table.
    cases.push_back({"empty", {}});
    return cases;
}

TEST(Reports, TextAndPortReportsAreAsBefore)
{
    for (const auto& [name, results] : Cases()) {
        SCOPED_TRACE(name);
        EXPECT_EQ(TextReport(results), Golden(name + ".txt"));
        // The single port reports are joined with a line of dashes after each, so one golden file
        // covers the case and still shows where a report ends.
        std::string ports;
        for (const PortResult& r : results)
            ports += PortReport(r) + "----\n";
        EXPECT_EQ(ports, Golden(name + ".port.txt"));
    }
}

TEST(Reports, JsonIsTheSameDocumentUnderItsSchemaNumber)
{
    using Json = nlohmann::ordered_json;
    for (const auto& [name, results] : Cases()) {
        SCOPED_TRACE(name);
        const std::string text = JsonReport(results);
        // Parsing throws on malformed text, which fails the test. The ordered type keeps the keys
        // as written, so their order can be compared too.
        const Json doc = Json::parse(text);
        ASSERT_TRUE(doc.is_object()) << text;
        std::vector<std::string> keys;
        for (const auto& [key, value] : doc.items())
            keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"schema", "ports"}));
        EXPECT_EQ(doc["schema"], kJsonSchema);
        // The literal stands beside the constant on purpose: compared with kJsonSchema alone, a
        // changed number would pass unnoticed.
        EXPECT_EQ(doc["schema"], 1);
        // The same keys in the same order, the same values.
        EXPECT_EQ(doc["ports"], Json::parse(Golden(name + ".json"))) << text;
        // Checked on the raw text, because the parser skips white space at the end and would not
        // miss it.
        EXPECT_EQ(text.back(), '\n');
    }
}

TEST(Reports, JsonSurvivesBytesThatAreNotUtf8)
{
    PortResult p;
    // Neither 0xFF nor 0xFE can occur in UTF-8, though a file name on Linux may contain them.
    p.port.node = "/dev/tty\xff\xfe";
    p.result = Outcome::noSuchPort;
    p.reason = p.verdict = p.port.node + ": no such serial port";
    const auto doc = nlohmann::json::parse(JsonReport({p}));
    // Each bad byte becomes one replacement character, EF BF BD, so two bytes give two of them and
    // the rest of the name is kept.
    EXPECT_EQ(doc["ports"][0]["node"], "/dev/tty\xef\xbf\xbd\xef\xbf\xbd");
}

// The words between \(dq and \(dq in the manual's paragraph of `key` in its JSON section.
std::set<std::string> ManualWords(const std::string& key)
{
    const std::string page = Slurp(PORTTEST_MANUAL);
    // The line breaks are part of the search, so it finds the heading alone on its line and not a
    // mention within a sentence.
    const std::size_t json = page.find("\n.SH JSON\n");
    EXPECT_NE(json, std::string::npos) << "the manual has a JSON section";
    const std::string tag = "\n.TP\n.B " + key + "\n";
    const std::size_t at = page.find(tag, json);
    EXPECT_NE(at, std::string::npos) << "the manual documents " << key;
    // The expectations above record a failure without stopping, so this return keeps the substring
    // below from being taken at a position that does not exist.
    if (json == std::string::npos || at == std::string::npos)
        return {};
    // The paragraph ends at the next tag or section, whichever comes first. A search that finds
    // nothing gives npos, the largest value, so the other one wins, and if both fail the text runs
    // to the end of the page.
    const std::size_t end = std::min(page.find("\n.TP\n", at + tag.size()), page.find("\n.SH ", at + tag.size()));
    const std::string paragraph = page.substr(at, end - at);
    std::set<std::string> words;
    // The group stops at a backslash, so a match cannot run past its closing quote into the next
    // word.
    const std::regex quoted(R"(\\\(dq([^\\]+)\\\(dq)");
    // A default-constructed iterator marks the end. The matches point into paragraph, so it has to
    // be a named string that outlives the loop.
    for (std::sregex_iterator m(paragraph.begin(), paragraph.end(), quoted), none; m != none; ++m)
        words.insert((*m)[1]);
    return words;
}

TEST(Manual, ListsEveryOutcomeAndEveryRateVerdict)
{
    std::set<std::string> outcomes;
    for (Outcome o : kOutcomes)
        outcomes.insert(OutcomeName(o));
    // A set drops duplicates, so two outcomes with the same name would make it smaller than the
    // list.
    EXPECT_EQ(outcomes.size(), std::size(kOutcomes)) << "every outcome has a name of its own";
    // Equality works both ways: an outcome the manual lacks fails, and so does a word in the
    // manual that no outcome bears.
    EXPECT_EQ(ManualWords("result"), outcomes);
    std::set<std::string> verdicts;
    // Listed by hand, unlike the outcomes, so a new verdict has to be added here to be checked
    // against the manual.
    for (RateVerdict v : {RateVerdict::unknown, RateVerdict::asSet, RateVerdict::eightFast, RateVerdict::eightSlow,
                          RateVerdict::faster, RateVerdict::slower})
        verdicts.insert(RateVerdictName(v));
    EXPECT_EQ(ManualWords("rate_verdict"), verdicts);
}

} // namespace
