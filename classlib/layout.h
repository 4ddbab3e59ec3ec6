// The layout reader: builds a form's component tree from its layout text.
//
// The text has the form of a textual form file:
//
//   object MainForm: TMainForm
//     Caption = 'Setup'
//     Font.Height = -11
//     OnShow = FormShow
//     object Label1: TLabel
//       Caption = 'X8'#13#10'CLK'
//       Anchors = [akLeft, akTop]
//     end
//     object ClockBox: TComboBox
//       Items.Strings = (
//         '1X'
//         '8X')
//     end
//     object BoardImage1: TBoardImage
//       Picture = TJPEGImage 'board.jpg'
//     end
//   end
//
// Values: integers (decimal, or $hex), floats, 'strings' joined with #nn character codes
// (code page 1252), identifiers, sets [a, b], string lists ( ... ), binary data { hex },
// and a picture: a graphic class name followed by the name of the resource file holding it.
// Every nested object is created through the class registry with the root as its owner,
// in tree order, and told which object it is nested in (SetParentComponent); its stored
// values go through its registered property setters. References to components (which may
// be named later in the text) are resolved, and handlers bound by name through the root's
// registered methods, once the whole tree is read; then every component gets Loaded().
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "component.h"

// Any fault in a layout: the message names the source, the line and the object.
class ELayoutError : public Exception {
public:
    using Exception::Exception;
};

// Returns the bytes of a named resource file; raises Exception when there is none.
using TResourceLoader = std::function<std::vector<std::uint8_t>(const std::string& name)>;

// Reads `text` into `root`. The outermost object must be of root's class; its name becomes
// root's name. Raises ELayoutError on an unknown class, property, value, reference or handler,
// on a broken picture and on malformed text; nothing is left half-applied on purpose, the
// caller is expected to stop.
void ReadLayout(TComponent* root, std::string_view text, const std::string& sourceName, const TResourceLoader& loader);

// Bytes of a resource compiled into the program (resources/<name>); raises Exception when missing.
std::vector<std::uint8_t> LoadResource(const std::string& name);
