/*
 * Turns the text form of a component tree into live components in two stages. ReadLayout first
 * lets Parser read the whole text into a flat list of object definitions, where a parent comes
 * before its children, so a syntax error surfaces before the root component is touched. Builder
 * then walks that list, creates the components and applies plain values at once, but holds
 * references and event handlers back until all objects exist. Both stages raise ELayoutError with
 * the source name and line; an error in the second stage leaves the root partly filled.
 * LoadResource stands apart and reads one named file from Qt's resource system.
 */
#include "layout.h"

#include <QFile>
#include <QString>

#include <charconv>
#include <cstddef>
#include <exception>

namespace {

// Limits that keep a hostile or broken layout from exhausting memory or time.
constexpr std::size_t kMaxTextSize = 16u * 1024 * 1024;
// The outermost object counts too: its entry is on the stack from the start, so 255 further levels
// fit below it.
constexpr std::size_t kMaxDepth = 256;
// Names are checked for clashes one by one, so the object count is kept well below
// where that would get slow; a real form has a few hundred at most.
constexpr std::size_t kMaxObjects = 10000;

// ---- the parsed form of a layout ------------------------------------------------------

struct PropLine {
    std::string name;
    // Line of the property's name, not of its value; the build stage reports at this line even
    // when the value runs over several.
    int line = 0;
    TPropValue value;
};

struct ObjectDef {
    std::string name;
    std::string className;
    int line = 0;
    int parent = -1; // index into the object list; -1 for the outermost object
    // Set when the first nested object starts; from then on Parse refuses further properties for
    // this object.
    bool hasChildren = false;
    // Kept in text order, repeats included, so a property given twice is set twice and the later
    // value is applied last.
    std::vector<PropLine> props;
};

// Builds messages such as "main:12: unknown class TFoo (in Box1: TFoo)"; the bracketed part is
// left out when no object is known yet.
std::string Place(const std::string& sourceName, int line, const std::string& what, const ObjectDef* obj)
{
    std::string msg = sourceName + ":" + std::to_string(line) + ": " + what;
    if (obj != nullptr)
        msg += " (in " + obj->name + ": " + obj->className + ")";
    return msg;
}

bool IsIdentStart(char c)
{
    // Plain ASCII ranges, so the answer does not depend on the locale and bytes above 127 are not
    // letters.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool IsIdentChar(char c)
{
    return IsIdentStart(c) || (c >= '0' && c <= '9');
}
bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// ---- the parser -------------------------------------------------------------------------

// Reads the whole text into a flat list of objects (tree order, parents by index) before
// anything is created, so malformed text never leaves a half-built form. Nesting is kept
// on an explicit stack, values are flat: no recursion, whatever the input.
class Parser {
public:
    // Only a view and a reference are kept, so the text and the source name must outlive the
    // parser.
    Parser(std::string_view text, const std::string& sourceName) : s(text), src(sourceName) {}

    // Drives the nesting with a stack of open objects: `object` pushes, `end` pops, and any other
    // word is a property of the object on top. The text is finished when the outermost object is
    // popped. Works once per parser, since the result is moved out.
    std::vector<ObjectDef> Parse()
    {
        SkipBlank();
        // DescribeHere puts an identifier in single quotes, which is why the compared text has
        // them; a longer word such as `objects` yields 'objects' and does not match.
        if (!AtIdent() || !SameText(DescribeHere(), "'object'"))
            Fail(line, "expected 'object', found " + DescribeHere());
        ReadIdent(false);
        ReadHeader(-1);
        // Holds indices, not pointers, because the object list may reallocate as it grows. Index 0
        // is the header just read.
        std::vector<int> stack{0};
        while (!stack.empty()) {
            // Fetched anew on each pass, since a ReadHeader in the pass before may have moved the
            // objects.
            ObjectDef* cur = &objects[stack.back()];
            SkipBlank();
            if (AtEnd())
                Fail(line, "missing 'end' of the object started at line " + std::to_string(cur->line), cur);
            if (!AtIdent())
                Fail(line, "unexpected " + DescribeHere(), cur);
            const int wordLine = line;
            std::string word = ReadIdent(true);
            if (SameText(word, "end")) {
                stack.pop_back();
            } else if (SameText(word, "object")) {
                if (stack.size() >= kMaxDepth)
                    Fail(wordLine, "objects nested too deeply", cur);
                if (objects.size() >= kMaxObjects)
                    Fail(wordLine, "too many objects", cur);
                // Has to come before ReadHeader, whose push_back can reallocate the list and leave
                // `cur` dangling.
                cur->hasChildren = true;
                stack.push_back(ReadHeader(stack.back()));
            } else {
                if (cur->hasChildren)
                    Fail(wordLine, "property '" + word + "' after a nested object", cur);
                SkipBlank();
                if (Peek() != '=')
                    Fail(line, "expected '=' after '" + word + "', found " + DescribeHere(), cur);
                ++pos;
                SkipBlank();
                PropLine prop;
                prop.name = std::move(word);
                prop.line = wordLine;
                prop.value = ReadValue(cur);
                cur->props.push_back(std::move(prop));
            }
        }
        SkipBlank();
        if (!AtEnd())
            Fail(line, "unexpected " + DescribeHere() + " after the final 'end'");
        // `objects` is a member, so without the move the whole list would be copied.
        return std::move(objects);
    }

private:
    [[noreturn]] void Fail(int atLine, const std::string& what, const ObjectDef* obj = nullptr) const
    {
        throw ELayoutError(Place(src, atLine, what, obj));
    }

    bool AtEnd() const { return pos >= s.size(); }
    // Gives '\0' past the end, so callers can test a character without a bounds check. A real zero
    // byte looks the same, so only AtEnd tells where the text ends.
    char Peek(std::size_t ahead = 0) const { return pos + ahead < s.size() ? s[pos + ahead] : '\0'; }
    bool AtIdent() const { return !AtEnd() && IsIdentStart(s[pos]); }
    bool AtString() const { return Peek() == '\'' || Peek() == '#'; }

    std::string DescribeHere() const
    {
        if (AtEnd())
            return "end of text";
        const char c = s[pos];
        if (c == '\'' || c == '#')
            return "a string";
        if (IsDigit(c))
            return "a number";
        if (IsIdentStart(c)) {
            // The quoted word is cut at 64 characters to keep the message short.
            std::size_t end = pos;
            while (end < s.size() && end - pos < 64 && IsIdentChar(s[end]))
                ++end;
            return "'" + std::string(s.substr(pos, end - pos)) + "'";
        }
        // Through unsigned char, so that byte 0xE9 is reported as character #233 and not as a
        // negative number.
        const auto byte = static_cast<unsigned char>(c);
        if (byte > 32 && byte < 127)
            return std::string("'") + c + "'";
        return "character #" + std::to_string(byte);
    }

    // Spaces, line breaks and // comments.
    void SkipBlank()
    {
        while (!AtEnd()) {
            const char c = s[pos];
            if (c == '\n') {
                ++line;
                ++pos;
            } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
                ++pos;
            } else if (c == '/' && Peek(1) == '/') {
                // Stops in front of the line break, so the next pass of the outer loop counts the
                // line.
                while (!AtEnd() && s[pos] != '\n')
                    ++pos;
            } else {
                break;
            }
        }
    }

    // An identifier at pos (caller checked AtIdent); `dotted` also takes Font.Height and the like.
    std::string ReadIdent(bool dotted)
    {
        const std::size_t start = pos;
        for (;;) {
            while (!AtEnd() && IsIdentChar(s[pos]))
                ++pos;
            // A dot is taken only when a name follows it: `Font.Height` is read whole, while
            // `Font.` stops before the dot.
            if (dotted && Peek() == '.' && IsIdentStart(Peek(1)))
                ++pos;
            else
                break;
        }
        return std::string(s.substr(start, pos - start));
    }

    std::string ReadPlainIdent(const char* what, const ObjectDef* obj)
    {
        if (!AtIdent())
            Fail(line, std::string("expected ") + what + ", found " + DescribeHere(), obj);
        std::string id = ReadIdent(false);
        // ReadIdent(false) stops at a dot; checking here gives a clear message instead of leaving
        // `.Height` to confuse whatever is read next.
        if (Peek() == '.')
            Fail(line, std::string("expected ") + what + ", found a dotted name", obj);
        return id;
    }

    // `Name: TClass` after the word `object`; returns the new object's index.
    int ReadHeader(int parent)
    {
        // Errors in the header name the parent, as the new object has no name yet. The pointer is
        // good only until the push_back below.
        const ObjectDef* context = parent >= 0 ? &objects[parent] : nullptr;
        ObjectDef obj;
        // Taken before blanks are skipped, so it is the line of the word `object` even if the name
        // follows on a later one.
        obj.line = line;
        obj.parent = parent;
        SkipBlank();
        obj.name = ReadPlainIdent("an object name", context);
        SkipBlank();
        if (Peek() != ':')
            Fail(line, "expected ':' after the object name, found " + DescribeHere(), context);
        ++pos;
        SkipBlank();
        obj.className = ReadPlainIdent("a class name", context);
        objects.push_back(std::move(obj));
        return static_cast<int>(objects.size()) - 1;
    }

    // The first character alone decides the form of the value, so nothing has to be read twice.
    // The caller has skipped the blanks; what follows the value is left for Parse to judge.
    TPropValue ReadValue(const ObjectDef* obj)
    {
        TPropValue v;
        const char c = Peek();
        if (AtString()) {
            v.kind = TPropValue::Kind::String;
            v.text = ReadString(obj);
        } else if (IsDigit(c) || c == '$' || c == '-' || c == '+') {
            ReadNumber(v, obj);
        } else if (AtIdent()) {
            v.kind = TPropValue::Kind::Ident;
            v.text = ReadPlainIdent("a value", obj);
            SkipBlank();
            // No property or `end` can begin with a string, so one found here, even on the next
            // line, belongs to this value. `text` keeps the class and `file` the resource name.
            if (AtString()) { // a picture: graphic class, then its resource file
                v.kind = TPropValue::Kind::Graphic;
                v.file = ReadString(obj);
            }
        } else if (c == '[') {
            v.kind = TPropValue::Kind::Set;
            ReadSet(v, obj);
        } else if (c == '(') {
            v.kind = TPropValue::Kind::StringList;
            ReadStringList(v, obj);
        } else if (c == '{') {
            v.kind = TPropValue::Kind::Binary;
            ReadBinary(v, obj);
        } else {
            Fail(line, "expected a value, found " + DescribeHere(), obj);
        }
        return v;
    }

    // Scans the digits by hand to settle the form and reject malformed input, then converts
    // decimals with from_chars. Hexadecimal numbers are summed up directly.
    void ReadNumber(TPropValue& v, const ObjectDef* obj)
    {
        const int startLine = line;
        bool negative = false;
        if (Peek() == '-' || Peek() == '+') {
            negative = Peek() == '-';
            ++pos;
        }
        if (Peek() == '$') {
            ++pos;
            unsigned long long value = 0;
            std::size_t digits = 0;
            while (HexDigitValue(Peek()) >= 0) {
                // Sixteen hex digits fill 64 bits exactly, so the sum below cannot overflow.
                // Leading zeros count as digits too.
                if (++digits > 16)
                    Fail(startLine, "hexadecimal number too long", obj);
                value = value * 16 + static_cast<unsigned>(HexDigitValue(s[pos]));
                ++pos;
            }
            if (digits == 0 || IsIdentChar(Peek()))
                Fail(startLine, "malformed hexadecimal number", obj);
            v.kind = TPropValue::Kind::Integer;
            // The sign is applied in unsigned arithmetic, where wrapping is defined: `-$10` gives
            // -16, and `$FFFFFFFFFFFFFFFF` comes out as -1.
            v.integer = static_cast<long long>(negative ? 0 - value : value);
            return;
        }
        // Starts after the sign, because from_chars accepts no '+', and no '-' for an unsigned
        // type.
        const std::size_t start = pos;
        std::size_t digits = 0;
        while (IsDigit(Peek()))
            ++pos, ++digits;
        if (digits == 0)
            Fail(startLine, "expected a number, found " + DescribeHere(), obj);
        bool isFloat = false;
        if (Peek() == '.') {
            isFloat = true;
            ++pos;
            std::size_t fraction = 0;
            while (IsDigit(Peek()))
                ++pos, ++fraction;
            if (fraction == 0)
                Fail(startLine, "malformed number", obj);
        }
        if (Peek() == 'e' || Peek() == 'E') {
            isFloat = true;
            ++pos;
            if (Peek() == '+' || Peek() == '-')
                ++pos;
            std::size_t exponent = 0;
            while (IsDigit(Peek()))
                ++pos, ++exponent;
            if (exponent == 0)
                Fail(startLine, "malformed number", obj);
        }
        // Catches a number that runs into something else, such as `12abc` or `1.2.3`, which would
        // otherwise be split in two.
        if (IsIdentChar(Peek()) || Peek() == '.')
            Fail(startLine, "malformed number", obj);
        const char* first = s.data() + start;
        const char* last = s.data() + pos;
        if (isFloat) {
            double d = 0;
            // from_chars ignores the locale, so '.' is the decimal point everywhere. A value such
            // as 1e999 is reported as out of range.
            auto [ptr, ec] = std::from_chars(first, last, d);
            if (ec != std::errc() || ptr != last)
                Fail(startLine, "number out of range", obj);
            v.kind = TPropValue::Kind::Float;
            v.real = negative ? -d : d;
        } else {
            unsigned long long u = 0;
            auto [ptr, ec] = std::from_chars(first, last, u);
            // The negative side reaches one further: -9223372036854775808 is accepted, while the
            // same digits without the sign are refused.
            const unsigned long long limit = negative ? 9223372036854775808ull : 9223372036854775807ull;
            if (ec != std::errc() || ptr != last || u > limit)
                Fail(startLine, "integer out of range", obj);
            v.kind = TPropValue::Kind::Integer;
            // Negated while still unsigned, as negating the smallest long long would overflow.
            v.integer = negative ? static_cast<long long>(0 - u) : static_cast<long long>(u);
        }
    }

    // 'quoted' parts and #nn codes written together, joined across `+` with more of them.
    std::string ReadString(const ObjectDef* obj)
    {
        std::string out;
        for (;;) {
            ReadStringRun(out, obj);
            const std::size_t savedPos = pos;
            const int savedLine = line;
            SkipBlank();
            if (Peek() != '+') {
                // The blanks skipped while looking for '+' are given back. Position and line go
                // back together; otherwise the next SkipBlank would count the same line breaks
                // twice.
                pos = savedPos;
                line = savedLine;
                return out;
            }
            ++pos;
            SkipBlank();
            if (!AtString())
                Fail(line, "expected a string after '+', found " + DescribeHere(), obj);
        }
    }

    void ReadStringRun(std::string& out, const ObjectDef* obj)
    {
        // Adjacent parts are joined without a separator: 'A'#10'B' gives three characters.
        while (AtString()) {
            if (s[pos] == '\'') {
                const int startLine = line;
                ++pos;
                for (;;) {
                    if (AtEnd() || s[pos] == '\n' || s[pos] == '\r')
                        Fail(startLine, "unterminated string", obj);
                    if (s[pos] == '\'') {
                        // A quote ends the part unless another follows directly; then the second
                        // one is appended below, so 'It''s' gives It's.
                        ++pos;
                        if (Peek() != '\'')
                            break;
                    }
                    out += s[pos++];
                }
            } else {
                ++pos; // '#'
                const bool hex = Peek() == '$';
                if (hex)
                    ++pos;
                const std::size_t start = pos;
                unsigned code = 0;
                for (;;) {
                    const int digit = hex ? HexDigitValue(Peek()) : (IsDigit(Peek()) ? Peek() - '0' : -1);
                    if (digit < 0)
                        break;
                    code = code * (hex ? 16 : 10) + static_cast<unsigned>(digit);
                    ++pos;
                    // Tested after each digit, so `code` never exceeds 255 * 16 + 15 = 4095 and
                    // cannot overflow, however many digits follow.
                    if (code > 255)
                        Fail(line, "character code above 255 in a string", obj);
                }
                if (pos == start)
                    Fail(line, "expected a character code after '#'", obj);
                out += static_cast<char>(code);
            }
        }
    }

    void ReadSet(TPropValue& v, const ObjectDef* obj)
    {
        ++pos; // '['
        SkipBlank();
        // The empty set is accepted only here; in the loop a name must follow each comma, so
        // `[a,]` is an error.
        if (Peek() == ']') {
            ++pos;
            return;
        }
        for (;;) {
            SkipBlank();
            v.items.push_back(ReadPlainIdent("a set element", obj));
            SkipBlank();
            if (Peek() == ']') {
                ++pos;
                return;
            }
            if (Peek() != ',')
                Fail(line, "expected ',' or ']' in a set, found " + DescribeHere(), obj);
            ++pos;
        }
    }

    void ReadStringList(TPropValue& v, const ObjectDef* obj)
    {
        const int startLine = line;
        ++pos; // '('
        for (;;) {
            SkipBlank();
            if (Peek() == ')') {
                ++pos;
                return;
            }
            if (AtEnd())
                Fail(startLine, "unterminated list of strings", obj);
            if (!AtString())
                Fail(line, "expected a string in the list, found " + DescribeHere(), obj);
            // Items need no separator, while '+' joins: ('a' + 'b' 'c') gives the two items ab and
            // c.
            v.items.push_back(ReadString(obj));
        }
    }

    void ReadBinary(TPropValue& v, const ObjectDef* obj)
    {
        const int startLine = line;
        ++pos; // '{'
        // First digit of an unfinished pair, or -1 between pairs. It survives blanks and line
        // breaks, so `4 A` still makes the byte 0x4A (74).
        int high = -1;
        for (;;) {
            if (AtEnd())
                Fail(startLine, "unterminated binary data", obj);
            // Reads character by character without SkipBlank, so lines are counted here and a //
            // comment is an invalid character.
            const char c = s[pos++];
            if (c == '}')
                break;
            if (c == '\n') {
                ++line;
                continue;
            }
            if (c == ' ' || c == '\t' || c == '\r')
                continue;
            const int digit = HexDigitValue(c);
            if (digit < 0)
                Fail(line, "invalid character in binary data", obj);
            if (high < 0) {
                high = digit;
            } else {
                v.bytes.push_back(static_cast<std::uint8_t>(high * 16 + digit));
                high = -1;
            }
        }
        if (high >= 0)
            Fail(startLine, "odd number of hex digits in binary data", obj);
    }

    std::string_view s;
    const std::string& src;
    std::size_t pos = 0;
    int line = 1;
    std::vector<ObjectDef> objects;
};

// ---- building the component tree --------------------------------------------------------

struct PendingLink {
    // A reference or event assignment put off until all components exist. It owns nothing: `obj`
    // and `prop` point into the parsed list, which must stay unchanged until Build returns, and
    // `info` must stay valid as long.
    TComponent* component;
    const TComponent::PropertyInfo* info;
    const ObjectDef* obj;
    const PropLine* prop;
};

// Carries out one build on a root component that the caller supplies. It keeps plain pointers to
// what it creates and frees nothing, also when a build fails part way.
class Builder {
public:
    Builder(TComponent* root, const std::string& sourceName, const TResourceLoader& loader)
        : root(root), src(sourceName), loader(loader)
    {}

    // Works in passes: create the components and set values, resolve references, attach handlers,
    // end reading, then call Loaded. The list must not be empty; Parse returns at least the
    // outermost object.
    void Build(const std::vector<ObjectDef>& objects)
    {
        const ObjectDef& top = objects.front();
        if (!SameText(top.className, root->ClassName()))
            Fail(top, top.line, "the layout is for a " + top.className + ", not a " + root->ClassName());
        root->BeginLoading();
        Guard(top, top.line, [&] { root->SetName(top.name); });
        ApplyProperties(root, top);

        // Maps positions in the object list to components. A parent's index is smaller than its
        // child's, so its entry is filled by the time the child looks it up.
        std::vector<TComponent*> byIndex(objects.size(), nullptr);
        byIndex[0] = root;
        for (std::size_t i = 1; i < objects.size(); ++i) {
            const ObjectDef& obj = objects[i];
            TComponentFactory factory = FindComponentClass(obj.className);
            if (!factory)
                Fail(obj, obj.line, "unknown class " + obj.className);
            // Checked before the component is created, so a clash adds nothing to the root. The
            // root's own name is compared separately from the lookup.
            if (SameText(obj.name, root->Name()) || root->FindComponent(obj.name) != nullptr)
                Fail(obj, obj.line, "a component named " + obj.name + " already exists");
            TComponent* c = nullptr;
            Guard(obj, obj.line, [&] { c = factory(root); });
            if (c == nullptr)
                Fail(obj, obj.line, "class " + obj.className + " could not be created");
            created.push_back(c);
            byIndex[i] = c;
            c->BeginLoading();
            // Name and parent are set before the properties, so the setters run on a component
            // that already has its place in the tree.
            Guard(obj, obj.line, [&] {
                c->SetName(obj.name);
                c->SetParentComponent(byIndex[static_cast<std::size_t>(obj.parent)]);
            });
            ApplyProperties(c, obj);
        }

        // Resolved only now, so a property of the first object may name one that appears later in
        // the text, or the root itself.
        for (const PendingLink& link : references) {
            const std::string& name = link.prop->value.text;
            TComponent* target = root->FindComponent(name);
            if (target == nullptr && SameText(name, root->Name()))
                target = root;
            if (target == nullptr)
                Fail(*link.obj, link.prop->line, "unknown component '" + name + "' for " + link.prop->name);
            Guard(*link.obj, link.prop->line, [&] { link.info->setReference(target); });
        }
        for (const PendingLink& link : events) {
            const std::string& name = link.prop->value.text;
            // Handlers are looked up on the root alone, whichever component the event belongs to.
            const std::any* method = root->FindMethod(name);
            if (method == nullptr)
                Fail(*link.obj, link.prop->line, "unknown handler '" + name + "' for " + link.prop->name);
            Guard(*link.obj, link.prop->line, [&] { link.info->setEvent(*method); });
        }

        // Reading ends for every component before the first Loaded runs, so no Loaded code meets a
        // component whose reading has not ended. The root comes last in both rounds.
        for (TComponent* c : created)
            c->EndReading();
        root->EndReading();
        // `created` leaves out the root, so created[i] belongs to objects[i + 1].
        for (std::size_t i = 0; i < created.size(); ++i)
            Guard(objects[i + 1], objects[i + 1].line, [&] { created[i]->Loaded(); });
        Guard(top, top.line, [&] { root->Loaded(); });
    }

private:
    [[noreturn]] void Fail(const ObjectDef& obj, int line, const std::string& what) const
    {
        throw ELayoutError(Place(src, line, what, &obj));
    }

    // Runs component code; whatever it raises becomes a layout error naming the place.
    template <class Fn>
    void Guard(const ObjectDef& obj, int line, Fn&& fn) const
    {
        try {
            fn();
        } catch (const std::exception& e) {
            Fail(obj, line, e.what());
        }
    }

    // Applies values in text order but only checks and queues references and events. One unknown
    // property ends the whole build.
    void ApplyProperties(TComponent* c, const ObjectDef& obj)
    {
        for (const PropLine& prop : obj.props) {
            const TComponent::PropertyInfo* info = c->FindProperty(prop.name);
            if (info == nullptr)
                Fail(obj, prop.line,
                     "unknown property '" + prop.name + "' of " + obj.className + " '" + obj.name + "'");
            switch (info->kind) {
            case TComponent::PropKind::Value: ApplyValue(*info, obj, prop); break;
            case TComponent::PropKind::Reference:
                if (prop.value.kind != TPropValue::Kind::Ident)
                    Fail(obj, prop.line, prop.name + " expects a component name");
                if (!info->setReference)
                    Fail(obj, prop.line, "property '" + prop.name + "' cannot be set");
                // `obj` and `prop` are references into the parsed list, so their addresses remain
                // good after this loop; a loop variable held by value would leave them dangling.
                references.push_back({c, info, &obj, &prop});
                break;
            case TComponent::PropKind::Event:
                if (prop.value.kind != TPropValue::Kind::Ident)
                    Fail(obj, prop.line, prop.name + " expects a handler name");
                if (!info->setEvent)
                    Fail(obj, prop.line, "property '" + prop.name + "' cannot be set");
                events.push_back({c, info, &obj, &prop});
                break;
            }
        }
    }

    void ApplyValue(const TComponent::PropertyInfo& info, const ObjectDef& obj, const PropLine& prop)
    {
        if (!info.setValue)
            Fail(obj, prop.line, "property '" + prop.name + "' cannot be set");
        if (prop.value.kind != TPropValue::Kind::Graphic) {
            Guard(obj, prop.line, [&] { info.setValue(prop.value); });
            return;
        }
        // Pictures are stored by resource name; their bytes are fetched just for the setter.
        TPropValue picture = prop.value;
        if (!loader)
            Fail(obj, prop.line, "no resource loader for picture '" + picture.file + "'");
        // Has its own try instead of Guard so that the message names the picture file. The bytes
        // go into a local copy of the value, which is dropped when this method returns.
        try {
            picture.bytes = loader(picture.file);
        } catch (const std::exception& e) {
            Fail(obj, prop.line, "cannot load picture '" + picture.file + "': " + e.what());
        }
        Guard(obj, prop.line, [&] { info.setValue(picture); });
    }

    TComponent* root;
    const std::string& src;
    const TResourceLoader& loader;
    // In the order of the object list, without the root.
    std::vector<TComponent*> created;
    std::vector<PendingLink> references;
    std::vector<PendingLink> events;
};

} // namespace

void ReadLayout(TComponent* root, std::string_view text, const std::string& sourceName, const TResourceLoader& loader)
{
    if (root == nullptr)
        throw ELayoutError(sourceName + ": no component to read the layout into");
    if (text.size() > kMaxTextSize)
        throw ELayoutError(sourceName + ": layout text too large (" + std::to_string(text.size()) + " bytes)");
    // Kept in a named variable because Builder stores pointers into it. Parsing is complete before
    // the first component is created.
    const std::vector<ObjectDef> objects = Parser(text, sourceName).Parse();
    Builder(root, sourceName, loader).Build(objects);
}

std::vector<std::uint8_t> LoadResource(const std::string& name)
{
    // Only plain file names of the resources folder; no way out of it.
    const bool plain = !name.empty() && name.find('/') == std::string::npos && name.find('\\') == std::string::npos
        && name.find("..") == std::string::npos && name.find('\0') == std::string::npos;
    // A refused name raises the same message as a missing file.
    if (!plain)
        throw Exception("resource '" + name + "' not found");
    // The ":/" prefix makes Qt look in the resources compiled into the program instead of on disk.
    QFile file(QStringLiteral(":/resources/") + QString::fromStdString(name));
    if (!file.open(QIODevice::ReadOnly))
        throw Exception("resource '" + name + "' not found");
    const QByteArray data = file.readAll();
    // Copied by length, so zero bytes are kept; an empty file gives an empty vector, not an error.
    return std::vector<std::uint8_t>(data.begin(), data.end());
}
