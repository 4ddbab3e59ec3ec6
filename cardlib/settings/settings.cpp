#include "settings.h"

namespace ports {

const char* ItemStateName(ItemState state)
{
    switch (state) {
    case ItemState::Planned: return "planned";
    case ItemState::Done: return "done";
    case ItemState::Unchanged: return "unchanged";
    case ItemState::Kept: return "kept";
    case ItemState::AtRestart: return "restart";
    case ItemState::Manual: return "manual";
    case ItemState::Failed: return "failed";
    }
    return "failed";
}

} // namespace ports
