#include "portscli.h"

#include <ostream>

namespace slotscan {

int RunPorts(const ports::Options& options, PortsForm form, std::ostream& out, std::ostream& err)
{
    const ports::Scan scan = ports::ReadPorts(options);
    if (!scan.error.empty()) {
        err << "slotscan: " << scan.error << "\n";
        return 2;
    }
    switch (form) {
    case PortsForm::Text: out << ports::TextReport(scan, options.clock); break;
    case PortsForm::Json: out << ports::JsonReport(scan, options.clock); break;
    case PortsForm::Setserial:
        out << ports::SetserialLines(scan, options.clock);
        // The lines stay lines to run; what they had to settle for is said beside them.
        for (const std::string& note : ports::LegacySlotNotes(scan))
            err << "slotscan: note: " << note << "\n";
        break;
    case PortsForm::UdevRules:
        if (!scan.cards.empty())
            out << ports::UdevRules(scan);
        break;
    }
    if (scan.cards.empty()) {
        err << "slotscan: " << ports::NoCardText(options) << "\n";
        return 2;
    }
    return scan.AllReady() ? 0 : 4;
}

} // namespace slotscan
