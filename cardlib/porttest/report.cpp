// The reports for people and for machines, and the command's exit status.
#include "report.h"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace porttest {

namespace {

// 2 outranks 3, which outranks 1: a port that is not there is a mistake in the command.
int StatusOf(Outcome outcome)
{
    switch (outcome) {
    case Outcome::pass: return 0;
    case Outcome::fail:
    case Outcome::clockMismatch:
    case Outcome::noAnswer:
    case Outcome::badRate:
    case Outcome::stopped:
    case Outcome::error: return 1;
    case Outcome::busy:
    case Outcome::noAccess: return 3;
    case Outcome::noSuchPort: return 2;
    }
    // With no default label above, a compiler can warn about an Outcome that has no case; a value
    // that still gets here counts as a failure, not a pass.
    return 1;
}

int Rank(int status)
{
    // Swaps 2 and 3 and leaves 0 and 1 alone, so that a plain comparison orders the statuses 0, 1,
    // 3, 2 from mildest to gravest.
    return status == 2 ? 3 : status == 3 ? 2 : status;
}

} // namespace

int ExitStatus(const std::vector<PortResult>& results)
{
    // Starts as a pass, so an empty list gives 0. Ports with statuses 1, 3 and 1 give 3; one more
    // with 2 makes it 2, wherever it stands in the list.
    int status = 0;
    for (const PortResult& r : results)
        if (Rank(StatusOf(r.result)) > Rank(status))
            status = StatusOf(r.result);
    return status;
}

namespace {

std::string Name(const PortResult& r)
{
    std::string name = r.port.node;
    // A full name reads /dev/ttyS4 (OCTA-422 COM-A). Without a model the brackets hold the letter
    // alone, and without a letter the node stands by itself even if the model is known.
    if (!r.port.letter.empty())
        name += " (" + (r.port.model.empty() ? "" : r.port.model + " ") + r.port.letter + ")";
    return name;
}

std::string CountersText(const std::optional<cardlib::LineCounters>& c)
{
    if (!c)
        return "none (the device keeps no error counters)";
    // The fixed text is 67 characters and seven 64-bit counts take at most 20 digits each, 207 in
    // all, so 240 holds the longest line.
    char text[240];
    std::snprintf(text, sizeof text,
                  "rx +%llu, tx +%llu, frame +%llu, overrun +%llu, parity +%llu, break +%llu, buffer "
                  "overrun +%llu",
                  (unsigned long long)c->rx, (unsigned long long)c->tx, (unsigned long long)c->frame,
                  (unsigned long long)c->overrun, (unsigned long long)c->parity, (unsigned long long)c->brk,
                  (unsigned long long)c->bufferOverrun);
    return text;
}

std::string HandshakeText(const Handshake& h)
{
    if (!h.known)
        return "unknown (the device has no handshake lines)";
    return std::string("RTS to CTS ") + LineLoopName(h.rtsCts) + ", DTR to DSR " + LineLoopName(h.dtrDsr)
        + ", DTR to DCD " + LineLoopName(h.dtrDcd);
}

} // namespace

std::string PortReport(const PortResult& r)
{
    std::string text = Name(r) + ": " + OutcomeName(r.result) + "\n";
    text += "  " + r.verdict + "\n";
    if (!r.reason.empty() && r.reason != r.verdict)
        text += "  " + r.reason + "\n";
    // Handshake lines are shown only for a port wired to itself: in a loopback test, or in a find
    // test where the peer turned out to be the port's own node.
    if (r.mode == Wiring::loopback || (r.mode == Wiring::find && r.peer == r.port.node))
        text += "  handshake lines: " + HandshakeText(r.handshake) + "\n";
    for (const RateResult& rate : r.rates) {
        // 51 characters of fixed text and six numbers of at most 20 leave 28 for the outcome's
        // name; anything longer would be cut, newline included.
        char head[200];
        std::snprintf(head, sizeof head,
                      "  at %ld: %s; sent %llu, received %llu, lost %llu, extra %llu, changed %llu\n", rate.rate,
                      OutcomeName(rate.result), (unsigned long long)rate.sent, (unsigned long long)rate.received,
                      (unsigned long long)rate.lost, (unsigned long long)rate.extra, (unsigned long long)rate.changed);
        text += head;
        if (rate.firstDifference) {
            text += "    first difference at byte " + std::to_string(rate.firstDifference->offset) + ": expected "
                + rate.firstDifference->expected + ", received " + rate.firstDifference->received + "\n";
        }
        // A bad rate gets no counters line, since absent counters would read as a device that
        // keeps none.
        if (rate.result != Outcome::badRate) {
            text += "    kernel counters: " + CountersText(rate.counters) + "\n";
            if (!rate.rateMeaning.empty())
                text += "    " + rate.rateMeaning + "\n";
        }
        if (rate.ownEcho)
            text += "    heard its own bytes while sending (an echo on a shared pair)\n";
    }
    return text;
}

std::string TextReport(const std::vector<PortResult>& results)
{
    std::string text;
    for (const PortResult& r : results)
        text += Name(r) + ": " + OutcomeName(r.result) + ": " + r.verdict + "\n";
    // Details follow after all the summary lines; a port without rates has its summary line only.
    for (const PortResult& r : results)
        if (!r.rates.empty())
            text += "\n" + PortReport(r);
    return text;
}

namespace {

using Json = nlohmann::ordered_json;

Json TextOrNull(const std::string& text)
{
    return text.empty() ? Json(nullptr) : Json(text);
}

Json HoldersJson(const std::vector<Holder>& holders)
{
    // Begun as an array so that no holders gives [] and not null.
    Json list = Json::array();
    for (const Holder& h : holders)
        list.push_back({{"pid", h.pid}, {"name", h.name}});
    return list;
}

Json HandshakeJson(const Handshake& h)
{
    if (!h.known)
        return nullptr;
    return {
        {"rts_cts", LineLoopName(h.rtsCts)}, {"dtr_dsr", LineLoopName(h.dtrDsr)}, {"dtr_dcd", LineLoopName(h.dtrDcd)}};
}

Json CountersJson(const std::optional<cardlib::LineCounters>& c)
{
    // Null, not zeros, which would read as a rate that ran without errors.
    if (!c)
        return nullptr;
    return {{"rx", c->rx},
            {"tx", c->tx},
            {"frame", c->frame},
            {"overrun", c->overrun},
            {"parity", c->parity},
            {"brk", c->brk},
            {"buf_overrun", c->bufferOverrun}};
}

Json RateJson(const RateResult& rate)
{
    Json r = {{"rate", rate.rate},      {"result", OutcomeName(rate.result)},
              {"sent", rate.sent},      {"received", rate.received},
              {"lost", rate.lost},      {"extra", rate.extra},
              {"changed", rate.changed}};
    // Zero means unknown and becomes null; a known rate is rounded to a whole number, so 115198.6
    // gives 115199.
    r["measured_rate"] = rate.measuredRate > 0 ? Json(std::llround(rate.measuredRate)) : Json(nullptr);
    r["rate_verdict"] = RateVerdictName(rate.rateVerdict);
    r["rate_meaning"] = rate.rateMeaning;
    // The offset, and beside it the bytes around it as sent and as received.
    if (rate.firstDifference) {
        // The two windows of bytes are present only with a difference; without one their keys are
        // missing, while first_difference is there as null.
        r["first_difference"] = rate.firstDifference->offset;
        r["difference_expected"] = rate.firstDifference->expected;
        r["difference_received"] = rate.firstDifference->received;
    } else {
        r["first_difference"] = nullptr;
    }
    r["counters"] = CountersJson(rate.counters);
    r["own_echo"] = rate.ownEcho;
    return r;
}

Json PortJson(const PortResult& p)
{
    // Ordered JSON keeps keys in the order they are added, so this list, with rates appended last,
    // is the order in the output.
    Json port = {{"node", p.port.node},
                 {"model", TextOrNull(p.port.model)},
                 {"letter", TextOrNull(p.port.letter)},
                 {"mode", WiringName(p.mode)},
                 {"peer", TextOrNull(p.peer)},
                 {"also_heard", p.alsoHeard},
                 {"result", OutcomeName(p.result)},
                 {"reason", TextOrNull(p.reason)},
                 {"holders", HoldersJson(p.holders)},
                 {"handshake", HandshakeJson(p.handshake)},
                 {"verdict", p.verdict}};
    Json rates = Json::array();
    for (const RateResult& rate : p.rates)
        rates.push_back(RateJson(rate));
    port["rates"] = std::move(rates);
    return port;
}

} // namespace

std::string JsonReport(const std::vector<PortResult>& results)
{
    // An empty result list still gives an empty ports array.
    Json ports = Json::array();
    for (const PortResult& r : results)
        ports.push_back(PortJson(r));
    const Json doc = {{"schema", kJsonSchema}, {"ports", std::move(ports)}};
    // A node named on the command line need not be UTF-8: its bytes become U+FFFD, not an abort.
    return doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

} // namespace porttest
