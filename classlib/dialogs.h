// TSaveDialog: asks where to save a file, as the old library's common dialog did. Execute
// returns true with FileName set when the user chose a file, false when cancelled.
#pragma once

#include <functional>
#include <string>

#include "component.h"

class TSaveDialog : public TComponent {
public:
    explicit TSaveDialog(TComponent* AOwner) : TComponent(AOwner) {}
    std::string ClassName() const override { return "TSaveDialog"; }

    bool Execute();

    std::string FileName;   // the proposed name in, the chosen path out
    std::string InitialDir; // where the dialog opens; empty: the home folder
    std::string Filter;     // "udev rules (*.rules)|*.rules|All files (*)|*"
    std::string Title;
    // Answers in place of the dialog (tests): returns whether a file was chosen, and sets it.
    using TExecuteHook = std::function<bool(TSaveDialog& dialog)>;
    static void SetExecuteHook(TExecuteHook hook);
};
