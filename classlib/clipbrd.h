// The clipboard, as the old library offered it: Clipboard()->SetAsText(...).
#pragma once

#include <string>

class TClipboard {
public:
    std::string AsText() const;
    void SetAsText(const std::string& value);
};

// The one clipboard of the program.
TClipboard* Clipboard();
