/*
 * Feeds layout text to ReadLayout and checks the component tree it builds, the values it converts
 * and the errors it raises. Two fake classes register one property of each kind; their setters
 * store the value, and some also write to a shared log from which the order of the reader's steps
 * is checked. The fixture registers those classes and two handlers, clears the log and supplies a
 * loader that knows a single resource. Tests of good text read into the fixture's form, while
 * those of faulty text use a fresh root for each input, so that nothing built earlier can clash
 * with it.
 */
#include "layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One log for all components, so that it shows the order between them. SetUp clears it, but a
// second read within a test adds to it.
std::vector<std::string> gLog;

// Declared early because TFakeBase holds a pointer to it. The setter for Focus calls a method of
// it, so DefineProperties has to be defined after the full class.
class TFakeItem;

// Carries one property of every kind and records what the reader does to it.
class TFakeBase : public TComponent {
public:
    explicit TFakeBase(TComponent* owner);

    void SetParentComponent(TComponent* value) override
    {
        // The name is read at once, so value must not be null, and the parent must already have
        // its name.
        Parent = value;
        Note("parent " + value->Name());
    }
    void Loaded() override
    {
        TComponent::Loaded();
        Note("loaded");
    }

    TComponent* Parent = nullptr;
    std::string Caption;
    int Count = 0;
    bool Visible = false;
    // -1 is not the index of any name in the list, so an Align that was never set differs from
    // alNone, which is 0.
    int Align = -1;
    unsigned Anchors = 0;
    std::vector<std::string> Lines;
    // Keeps the value as the reader parsed it, so a test can check its kind as well as its
    // content.
    TPropValue Raw;
    TFakeItem* Focus = nullptr;
    TNotifyEvent OnShow;
    std::function<void(TObject*, int)> OnKey;

protected:
    void DefineProperties() override;

private:
    // Takes the component's name at the moment of the call, so the expected log also proves that a
    // name is set before the properties.
    void Note(const std::string& what) { gLog.push_back(Name() + " " + what); }
};

class TFakeForm : public TFakeBase {
public:
    using TFakeBase::TFakeBase;
    std::string ClassName() const override { return "TFakeForm"; }
};

class TFakeItem : public TFakeBase {
public:
    using TFakeBase::TFakeBase;
    std::string ClassName() const override { return "TFakeItem"; }
};

TFakeBase::TFakeBase(TComponent* owner) : TComponent(owner) {}

void TFakeBase::DefineProperties()
{
    TComponent::DefineProperties();
    // The setters capture this, so they must not be called after the component is gone.
    RegisterStringProperty("Caption", [this](const std::string& v) {
        Caption = v;
        Note("Caption");
    });
    RegisterIntProperty("Count", [this](int v) { Count = v; });
    RegisterBoolProperty("Visible", [this](bool v) { Visible = v; });
    // The position in the list is the value: alNone 0, alTop 1, alClient 2.
    RegisterEnumProperty("Align", {"alNone", "alTop", "alClient"}, [this](int v) { Align = v; });
    // Each name stands for the bit at its position: akLeft is bit 0 and akBottom bit 3, so the two
    // together give binary 1001, or 9.
    RegisterSetProperty("Anchors", {"akLeft", "akTop", "akRight", "akBottom"}, [this](unsigned v) { Anchors = v; });
    // The dot is part of the registered name; the reader has to match "Items.Strings" as a whole.
    RegisterStringsProperty("Items.Strings", [this](const std::vector<std::string>& v) { Lines = v; });
    RegisterProperty("Raw", [this](const TPropValue& v) { Raw = v; });
    // This setter writes to the log because its timing matters: it may run only once the named
    // component exists.
    RegisterReference<TFakeItem>("Focus", [this](TFakeItem* v) {
        Focus = v;
        Note("Focus " + v->Name());
    });
    RegisterEvent("OnShow", OnShow);
    // OnKey takes a second argument, unlike OnShow, which gives the tests a handler that exists
    // but has the wrong type for OnShow.
    RegisterEvent("OnKey", OnKey);
}

class LayoutTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        RegisterComponentClass("TFakeForm", [](TComponent* owner) { return new TFakeForm(owner); });
        RegisterComponentClass("TFakeItem", [](TComponent* owner) { return new TFakeItem(owner); });
        gLog.clear();
        // Keeps the sender, so a test can tell which component's event reached the handler.
        form.RegisterMethod("FormShow", TNotifyEvent([this](TObject* sender) { shownBy = sender; }));
        form.RegisterMethod("KeyDown", std::function<void(TObject*, int)>([](TObject*, int) {}));
    }

    // The name main.dfm is not opened as a file; it is the prefix of the error messages.
    void Read(const std::string& text) { ReadLayout(&form, text, "main.dfm", loader); }

    // Gives null both for an unknown name and for a component that is not a TFakeItem.
    TFakeItem* Item(const std::string& name) { return dynamic_cast<TFakeItem*>(form.FindComponent(name)); }

    // Stands in for the resource folder. Its exception for other names has to come out of
    // ReadLayout as an ELayoutError that carries the line of the property.
    TResourceLoader loader = [](const std::string& name) -> std::vector<std::uint8_t> {
        if (name == "board.jpg")
            return {0xFF, 0xD8, 0x01};
        throw Exception("resource '" + name + "' not found");
    };
    TFakeForm form{nullptr};
    TObject* shownBy = nullptr;
};

TEST_F(LayoutTest, BuildsTreeInOrderWithParentsBeforePropertiesAndLoadedLast)
{
    Read(
        "object MainForm: TFakeForm\n"
        "  Caption = 'Main'\n"
        "  object Panel: TFakeItem\n"
        "    Caption = 'P'\n"
        "    Focus = Button\n" // named further down
        "    object Button: TFakeItem\n"
        "      Caption = 'B'\n"
        "    end\n"
        "  end\n"
        "  object Other: tfakeitem\n"
        "  end\n"
        "end\n");

    EXPECT_EQ(form.Name(), "MainForm");
    // The count includes the nested Button: the root owns the whole tree in the order of the text,
    // while nesting shows in Parent alone.
    ASSERT_EQ(form.ComponentCount(), 3);
    EXPECT_EQ(form.Components(0)->Name(), "Panel");
    EXPECT_EQ(form.Components(1)->Name(), "Button");
    EXPECT_EQ(form.Components(2)->Name(), "Other");
    EXPECT_EQ(Item("Button")->Parent, Item("Panel"));
    EXPECT_EQ(Item("Other")->Parent, &form);
    EXPECT_EQ(Item("Panel")->Focus, Item("Button"));

    // Three rules are fixed here. A parent is set before the component's own properties; a
    // reference waits until the whole tree stands, so Focus can name a Button further down; and
    // Loaded comes last, for the children in order and then for the root.
    const std::vector<std::string> expected{
        "MainForm Caption", "Panel parent MainForm", "Panel Caption",      "Button parent Panel",
        "Button Caption",   "Other parent MainForm", "Panel Focus Button", "Panel loaded",
        "Button loaded",    "Other loaded",          "MainForm loaded",
    };
    EXPECT_EQ(gLog, expected);
    for (int i = 0; i < form.ComponentCount(); ++i)
        EXPECT_EQ(form.Components(i)->ComponentState() & (csLoading | csReading), 0u);
    EXPECT_EQ(form.ComponentState() & (csLoading | csReading), 0u);
}

TEST_F(LayoutTest, ReadsEveryKindOfValue)
{
    Read(
        "object F: TFakeForm // the window\n"
        "  Caption = 'It''s'#13#10'ok' +\n"
        "    ' more'#$41 + #233'caf\xE9'\n"
        "  Count = -42\n"
        "  Visible = True\n"
        "  Align = ALCLIENT\n"
        "  Anchors = [akLeft, akBottom]\n"
        "  Items.Strings = (\n"
        "    'one' +\n"
        "    'two'\n"
        "    ''\n"
        "    #9'tab')\n"
        "  object A: TFakeItem Raw = $1F end\n"
        "  object B: TFakeItem Raw = -$10 end\n"
        "  object C: TFakeItem Raw = -2.25E3 end\n"
        "  object D: TFakeItem Raw = 1.5 end\n"
        "  object E: TFakeItem Raw = {\n"
        "      0A1b\n"
        "      FF } end\n"
        "  object G: TFakeItem Raw = TJPEGImage 'board.jpg' end\n"
        "  object H: TFakeItem Raw = [] end\n"
        "  object I: TFakeItem Raw = () end\n"
        "  object J: TFakeItem Raw = -9223372036854775808 end\n"
        "end");

    // Built piece by piece: the doubled quote gives one quote, #13#10 a line break, #$41 the
    // letter A and #233 the byte E9. The expected text is split in two because c, a and f are hex
    // digits, which C++ would otherwise read as part of the \xE9 escape.
    EXPECT_EQ(form.Caption,
              "It's\r\nok moreA\xE9"
              "caf\xE9");
    EXPECT_EQ(form.Count, -42);
    EXPECT_TRUE(form.Visible);
    EXPECT_EQ(form.Align, 2);
    EXPECT_EQ(form.Anchors, 0b1001u);
    // The plus joins 'one' and 'two' into one line, while a string without a plus starts a new
    // one; the empty string counts as a line.
    EXPECT_EQ(form.Lines, (std::vector<std::string>{"onetwo", "", "\ttab"}));

    EXPECT_EQ(Item("A")->Raw.kind, TPropValue::Kind::Integer);
    EXPECT_EQ(Item("A")->Raw.integer, 31);
    EXPECT_EQ(Item("B")->Raw.integer, -16);
    EXPECT_EQ(Item("C")->Raw.kind, TPropValue::Kind::Float);
    EXPECT_DOUBLE_EQ(Item("C")->Raw.real, -2250.0);
    EXPECT_DOUBLE_EQ(Item("D")->Raw.real, 1.5);
    EXPECT_EQ(Item("E")->Raw.kind, TPropValue::Kind::Binary);
    // Spaces, line breaks and the case of the digits do not matter: 0A1b and FF give three bytes.
    EXPECT_EQ(Item("E")->Raw.bytes, (std::vector<std::uint8_t>{0x0A, 0x1B, 0xFF}));
    const TPropValue& picture = Item("G")->Raw;
    EXPECT_EQ(picture.kind, TPropValue::Kind::Graphic);
    EXPECT_EQ(picture.text, "TJPEGImage");
    EXPECT_EQ(picture.file, "board.jpg");
    EXPECT_EQ(picture.bytes, (std::vector<std::uint8_t>{0xFF, 0xD8, 0x01}));
    // Empty brackets must still keep their kind: [] is a set and () a string list, though both
    // have no items.
    EXPECT_EQ(Item("H")->Raw.kind, TPropValue::Kind::Set);
    EXPECT_TRUE(Item("H")->Raw.items.empty());
    EXPECT_EQ(Item("I")->Raw.kind, TPropValue::Kind::StringList);
    EXPECT_TRUE(Item("I")->Raw.items.empty());
    // Without its sign this number is one more than the largest 64-bit integer, so it cannot be
    // read as a positive value and then negated.
    EXPECT_EQ(Item("J")->Raw.integer, INT64_MIN);
}

TEST_F(LayoutTest, BindsHandlersByNameAndTheyWork)
{
    Read(
        "object F: TFakeForm\n"
        "  OnShow = FormShow\n"
        "  object Button: TFakeItem\n"
        "    OnShow = formshow\n"
        "    Focus = Button\n"
        "  end\n"
        "end\n");
    TFakeItem* button = Item("Button");
    ASSERT_TRUE(button->OnShow);
    button->OnShow(button);
    EXPECT_EQ(shownBy, button);
    form.OnShow(&form);
    EXPECT_EQ(shownBy, &form);
}

// One faulty text, with the line that must be blamed and a fragment that the message must contain.
struct BadLayout {
    const char* what;
    std::string text;
    int line;
    const char* message;
};

TEST_F(LayoutTest, ReportsEachFaultWithItsLine)
{
    const std::string head = "object F: TFakeForm\n";
    const std::vector<BadLayout> cases{
        {"unknown class", head + "  object X: TNoSuch\n  end\nend", 2, "unknown class TNoSuch"},
        {"unknown property", head + "  Caption = 'a'\n  Bogus = 1\nend", 3, "unknown property 'Bogus'"},
        {"bad enum", head + "  Align = alNowhere\nend", 2, "alNowhere"},
        {"wrong value kind", head + "  Count = 'ten'\nend", 2, "expected an integer"},
        {"int out of range", head + "  Count = 99999999999\nend", 2, "out of range"},
        {"unknown reference", head + "  object A: TFakeItem\n    Focus = Nobody\n  end\nend", 3,
         "unknown component 'Nobody'"},
        {"reference of wrong class", head + "  object A: TFakeItem\n    Focus = F\n  end\nend", 3, "does not fit"},
        {"unknown handler", head + "  OnShow = NoSuch\nend", 2, "unknown handler 'NoSuch'"},
        {"handler of wrong type", head + "  OnShow = KeyDown\nend", 2, "type of event OnShow"},
        {"broken picture", head + "  object A: TFakeItem\n    Raw = TJPEGImage 'gone.jpg'\n  end\nend", 3,
         "resource 'gone.jpg' not found"},
        {"duplicate name", head + "  object A: TFakeItem\n  end\n  object a: TFakeItem\n  end\nend", 4,
         "already exists"},
        {"name of the root", head + "  object F: TFakeItem\n  end\nend", 2, "already exists"},
        {"root class mismatch", "\n\nobject F: TFakeItem\nend", 3, "not a TFakeForm"},
        {"unterminated string", head + "  Caption = 'abc\n  Count = 1\nend", 2, "unterminated string"},
        {"code above 255", head + "  Caption = 'a'#256\nend", 2, "above 255"},
        {"missing end", head + "  object A: TFakeItem\n  end\n", 4, "missing 'end'"},
        {"garbage after end", head + "end\n\n// fine\n  junk\n", 5, "after the final 'end'"},
        {"lines counted across a list and binary data",
         head + "  Items.Strings = (\n    'a'\n    'b')\n  Raw = {\n 00\n }\n  Bogus = 1\nend", 8, "unknown property"},
        {"unterminated list", head + "  Items.Strings = (\n    'a'\n", 2, "unterminated list"},
        {"unterminated set", head + "  Anchors = [akLeft\nend", 3, "expected ',' or ']'"},
        {"odd binary", head + "  Raw = { 0A1 }\nend", 2, "odd number"},
        {"dangling plus", head + "  Caption = 'a' +\n  Count = 1\nend", 3, "expected a string after '+'"},
        {"dotted value", head + "  Caption = Form.Caption\nend", 2, "dotted"},
        {"property after child", head + "  object A: TFakeItem\n  end\n  Caption = 'x'\nend", 4,
         "after a nested object"},
        {"missing equals", head + "  Caption 'x'\nend", 2, "expected '='"},
        {"not an object", "inherited F: TFakeForm\nend", 1, "expected 'object', found 'inherited'"},
    };
    for (const BadLayout& c : cases) {
        SCOPED_TRACE(c.what);
        TFakeForm root{nullptr};
        root.RegisterMethod("KeyDown", std::function<void(TObject*, int)>([](TObject*, int) {}));
        try {
            ReadLayout(&root, c.text, "main.dfm", loader);
            ADD_FAILURE() << "no error";
        } catch (const ELayoutError& e) {
            const std::string msg = e.what();
            // The message must begin with file and line, such as "main.dfm:2: ".
            EXPECT_EQ(msg.rfind("main.dfm:" + std::to_string(c.line) + ": ", 0), 0u) << msg;
            EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
        }
    }
}

TEST_F(LayoutTest, ErrorNamesTheObjectItIsIn)
{
    try {
        Read("object F: TFakeForm\n  object Panel: TFakeItem\n    Align = alNowhere\n  end\nend");
        FAIL() << "no error";
    } catch (const ELayoutError& e) {
        EXPECT_NE(std::string(e.what()).find("(in Panel: TFakeItem)"), std::string::npos) << e.what();
    }
}

TEST_F(LayoutTest, CapsNestingDepthAndObjectCount)
{
    auto layout = [](int count, bool nested) {
        std::string text = "object F: TFakeForm\n";
        for (int i = 0; i < count; ++i)
            text += "object I" + std::to_string(i) + ": TFakeItem\n" + (nested ? "" : "end\n");
        // Nested objects are left open by the loop above, so count + 1 ends close them and the
        // root; flat ones close themselves and leave one end for the root.
        for (int i = 0; i <= (nested ? count : 0); ++i)
            text += "end\n";
        return text;
    };
    // 255 objects nested below the root are accepted, and one level more is refused in the loop
    // below.
    Read(layout(255, true));
    EXPECT_EQ(form.ComponentCount(), 255);

    for (const auto& [text, message] :
         {std::pair{layout(256, true), "nested too deeply"}, std::pair{layout(10000, false), "too many objects"}}) {
        TFakeForm big{nullptr};
        try {
            ReadLayout(&big, text, "big.dfm", loader);
            ADD_FAILURE() << "no error for " << message;
        } catch (const ELayoutError& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
        EXPECT_EQ(big.ComponentCount(), 0); // rejected before anything was built
    }
}

// Every truncation and many single-byte corruptions of a valid layout either read or raise
// ELayoutError: nothing else escapes, nothing crashes (run under a sanitizer to be sure).
TEST_F(LayoutTest, SurvivesTruncatedAndCorruptedText)
{
    const std::string good =
        "object F: TFakeForm\n"
        "  Caption = 'a''b'#13#10 +\n 'c'\n"
        "  Count = $7F\n"
        "  Anchors = [akLeft, akTop]\n"
        "  Items.Strings = ('x' 'y')\n"
        "  OnShow = FormShow\n"
        "  object A: TFakeItem\n"
        "    Raw = { 0AFF }\n"
        "    Focus = A\n"
        "  end\n"
        "  object B: TFakeItem Raw = TJPEGImage 'board.jpg' Raw = -1.5E2 end\n"
        "end\n";
    // Catches ELayoutError alone, so an exception of another type escapes and fails the test.
    auto tryRead = [&](const std::string& text) {
        TFakeForm root{nullptr};
        root.RegisterMethod("FormShow", TNotifyEvent([](TObject*) {}));
        try {
            ReadLayout(&root, text, "fuzz.dfm", loader);
        } catch (const ELayoutError&) {}
    };
    tryRead(good);
    for (std::size_t n = 0; n < good.size(); ++n)
        tryRead(good.substr(0, n));
    // The bytes are mostly the format's own punctuation, plus a line break, a non-ASCII byte and a
    // zero. The zero is appended separately because inside the literal it would end the string.
    std::string bytes = "'#$([{}])+-.=:/\n\x80";
    bytes.push_back('\0');
    for (std::size_t i = 0; i < good.size(); ++i)
        for (char b : bytes) {
            // A fresh copy each time, so exactly one position differs from the good text.
            std::string bad = good;
            bad[i] = b;
            tryRead(bad);
        }
}

TEST(LoadResource, RefusesNamesOutsideTheResourceFolderAndMissingOnes)
{
    // Names with a path in them get the same "not found" as a file that does not exist.
    for (const char* name : {"", "../secret", "a/b.jpg", "..", "sub\\x.jpg", "no-such-file.jpg"}) {
        SCOPED_TRACE(name);
        try {
            LoadResource(name);
            ADD_FAILURE() << "no error";
        } catch (const Exception& e) {
            EXPECT_NE(std::string(e.what()).find("not found"), std::string::npos) << e.what();
        }
    }
}

} // namespace
