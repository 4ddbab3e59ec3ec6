#include "family.h"

#include <iterator>

#include "sysutils.h"

namespace cardlib {

namespace {

// One row per device ID. A new revision of a model with an ID of its own is one more row with
// the model's name and flag; nothing else in the program needs to change.
constexpr CardModel kModels[] = {
    {0x2A41, "OCTA-422", false},
    {0x2A42, "OCTA-485", true},
};

} // namespace

std::span<const CardModel> CardModels()
{
    return kModels;
}

const CardModel* ModelOfDevice(std::uint16_t device)
{
    for (const CardModel& model : kModels)
        if (model.device == device)
            return &model;
    return nullptr;
}

const CardModel* ModelNamed(std::string_view name)
{
    for (const CardModel& model : kModels)
        if (name == model.name)
            return &model;
    return nullptr;
}

std::string DeviceIdsText()
{
    std::string text;
    for (std::size_t i = 0; i < std::size(kModels); ++i) {
        if (i > 0)
            text += i + 1 == std::size(kModels) ? " and " : ", ";
        text += IntToHex(kModels[i].device, 4);
    }
    return text;
}

std::string Modalias(const CardModel& model)
{
    return "pci:v" + IntToHex(kVendorID, 8) + "d" + IntToHex(model.device, 8) + "sv*sd*bc*sc*i*";
}

} // namespace cardlib
