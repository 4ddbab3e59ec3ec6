// The board-view and setup-support components.
#pragma once

// Registers the components with the layout's class registry.
void RegisterSetupCtrls();
