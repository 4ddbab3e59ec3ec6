// Names, the default rates, and the reports for people and for machines.
#include <cstdio>

#include "porttest.h"

namespace porttest {

const char* WiringName(Wiring wiring)
{
    switch (wiring) {
    case Wiring::loopback: return "loopback";
    case Wiring::pair: return "pair";
    case Wiring::find: return "wiring";
    }
    return "";
}

const char* OutcomeName(Outcome outcome)
{
    switch (outcome) {
    case Outcome::pass: return "pass";
    case Outcome::fail: return "fail";
    case Outcome::clockMismatch: return "clock mismatch";
    case Outcome::noAnswer: return "no answer";
    case Outcome::busy: return "busy";
    case Outcome::noAccess: return "no access";
    case Outcome::noSuchPort: return "no such port";
    case Outcome::badRate: return "rate not available";
    case Outcome::stopped: return "stopped";
    case Outcome::error: return "error";
    }
    return "";
}

const char* RateVerdictName(RateVerdict verdict)
{
    switch (verdict) {
    case RateVerdict::unknown: return "unknown";
    case RateVerdict::asSet: return "as set";
    case RateVerdict::eightFast: return "8 times fast";
    case RateVerdict::eightSlow: return "8 times slow";
    case RateVerdict::faster: return "faster";
    case RateVerdict::slower: return "slower";
    }
    return "";
}

const char* LineLoopName(LineLoop loop)
{
    switch (loop) {
    case LineLoop::unknown: return "unknown";
    case LineLoop::looped: return "looped";
    case LineLoop::open: return "open";
    }
    return "";
}

std::vector<long> DefaultRates(cardlib::Clock clock)
{
    std::vector<long> rates = {9600, 19200, 38400, 57600, 115200};
    if (clock == cardlib::Clock::x8)
        rates.insert(rates.end(), {230400, 460800, 921600});
    return rates;
}

std::vector<PlannedPort> CardPorts(const cardlib::Scan& scan, const std::string& devRoot)
{
    std::vector<PlannedPort> planned;
    for (const cardlib::Port& port : scan.ports) {
        if (port.tty.empty())
            continue;
        const cardlib::Card& card = scan.cards[port.card];
        planned.push_back({devRoot + "/" + port.tty, card.model, port.Letter(), card.pci});
    }
    return planned;
}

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
    return 1;
}

int Rank(int status)
{
    return status == 2 ? 3 : status == 3 ? 2 : status;
}

} // namespace

int ExitStatus(const std::vector<PortResult>& results)
{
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
    if (!r.port.letter.empty())
        name += " (" + (r.port.model.empty() ? "" : r.port.model + " ") + r.port.letter + ")";
    return name;
}

std::string CountersText(const std::optional<Counters>& c)
{
    if (!c)
        return "none (the device keeps no error counters)";
    char text[200];
    std::snprintf(text, sizeof text,
                  "rx %+ld, tx %+ld, frame %+ld, overrun %+ld, parity %+ld, break %+ld, buffer "
                  "overrun %+ld",
                  c->rx, c->tx, c->frame, c->overrun, c->parity, c->brk, c->bufOverrun);
    return text;
}

std::string HandshakeText(const Handshake& h)
{
    if (!h.known)
        return "unknown (the device has no handshake lines)";
    return std::string("RTS to CTS ") + LineLoopName(h.rtsCts) + ", DTR to DSR " + LineLoopName(h.dtrDsr)
        + ", DTR to DCD " + LineLoopName(h.dtrDcd);
}

void JsonString(std::string& out, const std::string& text)
{
    out += '"';
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += char(c);
        }
    }
    out += '"';
}

void JsonField(std::string& out, const char* name, const std::string& text)
{
    out += '"';
    out += name;
    out += "\": ";
    JsonString(out, text);
}

void JsonNumber(std::string& out, const char* name, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "\"%s\": %.0f", name, value);
    out += text;
}

void JsonOptionalString(std::string& out, const char* name, const std::string& text)
{
    if (text.empty())
        out += std::string("\"") + name + "\": null";
    else
        JsonField(out, name, text);
}

} // namespace

std::string PortReport(const PortResult& r)
{
    std::string text = Name(r) + ": " + OutcomeName(r.result) + "\n";
    text += "  " + r.verdict + "\n";
    if (!r.reason.empty() && r.reason != r.verdict)
        text += "  " + r.reason + "\n";
    if (r.mode == Wiring::loopback || (r.mode == Wiring::find && r.peer == r.port.node))
        text += "  handshake lines: " + HandshakeText(r.handshake) + "\n";
    for (const RateResult& rate : r.rates) {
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
    for (const PortResult& r : results)
        if (!r.rates.empty())
            text += "\n" + PortReport(r);
    return text;
}

std::string JsonReport(const std::vector<PortResult>& results)
{
    std::string out = "[";
    for (std::size_t i = 0; i < results.size(); ++i) {
        const PortResult& r = results[i];
        out += i ? ",\n  {" : "\n  {";
        JsonField(out, "node", r.port.node);
        out += ", ";
        JsonOptionalString(out, "model", r.port.model);
        out += ", ";
        JsonOptionalString(out, "letter", r.port.letter);
        out += ", ";
        JsonField(out, "mode", WiringName(r.mode));
        out += ", ";
        JsonOptionalString(out, "peer", r.peer);
        out += ", \"also_heard\": [";
        for (std::size_t k = 0; k < r.alsoHeard.size(); ++k) {
            if (k)
                out += ", ";
            JsonString(out, r.alsoHeard[k]);
        }
        out += "], ";
        JsonField(out, "result", OutcomeName(r.result));
        out += ", ";
        JsonOptionalString(out, "reason", r.reason);
        out += ", \"holders\": [";
        for (std::size_t k = 0; k < r.holders.size(); ++k) {
            out += k ? ", {" : "{";
            JsonNumber(out, "pid", r.holders[k].pid);
            out += ", ";
            JsonField(out, "name", r.holders[k].name);
            out += "}";
        }
        out += "], \"handshake\": ";
        if (!r.handshake.known) {
            out += "null";
        } else {
            out += "{";
            JsonField(out, "rts_cts", LineLoopName(r.handshake.rtsCts));
            out += ", ";
            JsonField(out, "dtr_dsr", LineLoopName(r.handshake.dtrDsr));
            out += ", ";
            JsonField(out, "dtr_dcd", LineLoopName(r.handshake.dtrDcd));
            out += "}";
        }
        out += ", ";
        JsonField(out, "verdict", r.verdict);
        out += ", \"rates\": [";
        for (std::size_t k = 0; k < r.rates.size(); ++k) {
            const RateResult& rate = r.rates[k];
            out += k ? ",\n    {" : "\n    {";
            JsonNumber(out, "rate", double(rate.rate));
            out += ", ";
            JsonField(out, "result", OutcomeName(rate.result));
            out += ", ";
            JsonNumber(out, "sent", double(rate.sent));
            out += ", ";
            JsonNumber(out, "received", double(rate.received));
            out += ", ";
            JsonNumber(out, "lost", double(rate.lost));
            out += ", ";
            JsonNumber(out, "extra", double(rate.extra));
            out += ", ";
            JsonNumber(out, "changed", double(rate.changed));
            out += ", ";
            if (rate.measuredRate > 0)
                JsonNumber(out, "measured_rate", rate.measuredRate);
            else
                out += "\"measured_rate\": null";
            out += ", ";
            JsonField(out, "rate_verdict", RateVerdictName(rate.rateVerdict));
            out += ", ";
            JsonField(out, "rate_meaning", rate.rateMeaning);
            out += ", \"first_difference\": ";
            if (rate.firstDifference) {
                out += std::to_string(rate.firstDifference->offset) + ", ";
                JsonField(out, "difference_expected", rate.firstDifference->expected);
                out += ", ";
                JsonField(out, "difference_received", rate.firstDifference->received);
            } else {
                out += "null";
            }
            out += ", \"counters\": ";
            if (rate.counters) {
                const Counters& c = *rate.counters;
                char text[240];
                std::snprintf(text, sizeof text,
                              "{\"rx\": %ld, \"tx\": %ld, \"frame\": %ld, \"overrun\": %ld, "
                              "\"parity\": %ld, \"brk\": %ld, \"buf_overrun\": %ld}",
                              c.rx, c.tx, c.frame, c.overrun, c.parity, c.brk, c.bufOverrun);
                out += text;
            } else {
                out += "null";
            }
            out += ", \"own_echo\": ";
            out += rate.ownEcho ? "true" : "false";
            out += "}";
        }
        out += r.rates.empty() ? "]}" : "\n  ]}";
    }
    out += results.empty() ? "]\n" : "\n]\n";
    return out;
}

} // namespace porttest
