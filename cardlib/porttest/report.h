// The port test's reports for people and for machines, and the command's exit status.
#pragma once

#include <string>
#include <vector>

#include "result.h"

namespace porttest {

// Reports. The text: a line per port with its verdict, then the details per rate. The JSON:
// {"schema": kJsonSchema, "ports": [...]}, one object per port (node, model, letter, mode,
// peer, also_heard, result, reason, holders, handshake, verdict, and per rate: rate, result,
// sent, received, lost, extra, changed, measured_rate, rate_verdict, rate_meaning,
// first_difference with difference_expected and difference_received, counters, own_echo).
// The schema number changes whenever a key is renamed or changes its meaning.
constexpr int kJsonSchema = 1;
std::string TextReport(const std::vector<PortResult>& results);
std::string PortReport(const PortResult& result); // one port in full, for a window beside a table
std::string JsonReport(const std::vector<PortResult>& results);

// The command's exit status: 0 every port passed, 1 some port failed, 2 no such port,
// 3 a port busy or not accessible.
int ExitStatus(const std::vector<PortResult>& results);

} // namespace porttest
