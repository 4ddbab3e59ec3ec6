/*
 * Turns values stored in a layout into typed setter calls and keeps the ownership tree of the
 * components that receive them. FindProperty hands out a setter, which converts the TPropValue
 * with one of the As... methods before it calls the component, so a value of the wrong kind raises
 * while the component is still untouched. Ownership is held twice, as a list in the owner and a
 * back pointer in the owned component, and InsertComponent and RemoveComponent change both
 * together. Property, method and class names are keyed in lower case, which makes their look-ups
 * ignore case.
 */
#include "component.h"

#include <algorithm>
#include <cmath>

void TPersistent::Assign(const TPersistent* source)
{
    throw Exception("Cannot assign a " + (source ? source->ClassName() : std::string("nil")) + " to a " + ClassName());
}

// ---- TPropValue ------------------------------------------------------------------------

namespace {
const char* KindName(TPropValue::Kind kind)
{
    switch (kind) {
    case TPropValue::Kind::Integer: return "an integer";
    case TPropValue::Kind::Float: return "a number";
    case TPropValue::Kind::String: return "a string";
    case TPropValue::Kind::Ident: return "an identifier";
    case TPropValue::Kind::Set: return "a set";
    case TPropValue::Kind::StringList: return "a list of strings";
    case TPropValue::Kind::Graphic: return "a picture";
    case TPropValue::Kind::Binary: return "binary data";
    }
    return "a value";
}

// Being noreturn, it lets a conversion end on this call without returning a value, as AsBoolean
// does.
[[noreturn]] void WrongKind(const TPropValue& v, const char* expected)
{
    throw EPropertyError(std::string("expected ") + expected + ", found " + KindName(v.kind));
}
}

int TPropValue::AsInteger() const
{
    if (kind != Kind::Integer)
        WrongKind(*this, "an integer");
    // The stored integer is a long long: 3000000000 passes the kind check but does not fit an int,
    // so it raises here instead of being cut by the cast.
    if (integer < INT32_MIN || integer > INT32_MAX)
        throw EPropertyError("integer " + std::to_string(integer) + " out of range");
    return static_cast<int>(integer);
}

double TPropValue::AsFloat() const
{
    // A whole number is accepted where a fraction is expected; the reverse does not hold, as
    // AsInteger refuses a Float.
    if (kind == Kind::Integer)
        return static_cast<double>(integer);
    if (kind != Kind::Float)
        WrongKind(*this, "a number");
    return real;
}

bool TPropValue::AsBoolean() const
{
    if (kind == Kind::Ident) {
        if (SameText(text, "True"))
            return true;
        if (SameText(text, "False"))
            return false;
        throw EPropertyError("expected True or False, found " + text);
    }
    WrongKind(*this, "True or False");
}

const std::string& TPropValue::AsString() const
{
    if (kind != Kind::String)
        WrongKind(*this, "a string");
    return text;
}

const std::string& TPropValue::AsIdent() const
{
    if (kind != Kind::Ident)
        WrongKind(*this, "an identifier");
    return text;
}

const std::vector<std::string>& TPropValue::AsStrings() const
{
    if (kind != Kind::StringList)
        WrongKind(*this, "a list of strings");
    return items;
}

int TPropValue::AsEnum(const std::vector<std::string>& names) const
{
    const std::string& id = AsIdent();
    // The result is the position in `names`, so the list must stand in the order of the
    // enumeration that the setter casts it to. With AlignNames, alLeft gives 3.
    for (std::size_t i = 0; i < names.size(); ++i)
        if (SameText(names[i], id))
            return static_cast<int>(i);
    throw EPropertyError("unknown value " + id);
}

// Each identifier sets the bit of its position: with AnchorNames, akLeft and akRight give 1 | 4 =
// 5. An empty set gives 0, and a repeated identifier changes nothing.
unsigned TPropValue::AsSet(const std::vector<std::string>& names) const
{
    if (kind != Kind::Set)
        WrongKind(*this, "a set");
    unsigned mask = 0;
    for (const std::string& id : items) {
        auto it = std::find_if(names.begin(), names.end(), [&](const std::string& n) { return SameText(n, id); });
        if (it == names.end())
            throw EPropertyError("unknown set element " + id);
        auto bit = it - names.begin();
        // Shifting a 32-bit unsigned by 32 or more is undefined, so position 31 is the last one
        // usable.
        if (bit >= 32)
            throw EPropertyError("set element " + id + " out of range");
        mask |= 1u << bit;
    }
    return mask;
}

// ---- TComponent ------------------------------------------------------------------------

TComponent::TComponent(TComponent* AOwner)
{
    RegisterStringProperty("Name", [this](const std::string& v) { SetName(v); });
    RegisterIntProperty("Tag", [this](int v) { SetTag(v); });
    // The owner's Notification runs while only the TComponent part of the new object exists:
    // virtual calls on it, ClassName included, do not yet reach the derived class.
    if (AOwner != nullptr)
        AOwner->InsertComponent(this);
}

TComponent::~TComponent()
{
    FComponentState |= csDestroying;
    DestroyComponents();
    if (FOwner != nullptr)
        FOwner->RemoveComponent(this);
}

void TComponent::DestroyComponents()
{
    // Freeing a component removes it from this list, so always take the last one.
    while (!FComponents.empty()) {
        TComponent* last = FComponents.back();
        // Taken off the list before the delete, so the owner is notified while the component is
        // still whole, and its destructor finds no owner to report to again.
        RemoveComponent(last);
        delete last;
    }
}

void TComponent::InsertComponent(TComponent* component)
{
    component->FOwner = this;
    FComponents.push_back(component);
    Notification(component, true);
}

void TComponent::RemoveComponent(TComponent* component)
{
    auto it = std::find(FComponents.begin(), FComponents.end(), component);
    if (it == FComponents.end())
        return;
    FComponents.erase(it);
    component->FOwner = nullptr;
    Notification(component, false);
}

void TComponent::Notification(TComponent*, bool) {}

void TComponent::SetName(const std::string& value)
{
    if (value == FName)
        return;
    if (!value.empty() && FOwner != nullptr) {
        // The look-up ignores case and may find this component itself, so renaming Panel1 to
        // panel1 is allowed. An empty name is not checked, so several components may be unnamed.
        TComponent* other = FOwner->FindComponent(value);
        if (other != nullptr && other != this)
            throw EComponentError("A component named " + value + " already exists");
    }
    FName = value;
}

TComponent* TComponent::FindComponent(const std::string& name) const
{
    // Without this, an empty name would match the first unnamed component.
    if (name.empty())
        return nullptr;
    for (TComponent* c : FComponents)
        if (SameText(c->FName, name))
            return c;
    return nullptr;
}

void TComponent::SetParentComponent(TComponent*) {}

void TComponent::Loaded()
{
    FComponentState &= ~(csLoading | csReading);
}

void TComponent::AddProperty(const std::string& name, PropertyInfo info)
{
    // A second registration under the same name replaces the first, so a class that calls its
    // ancestor first can redefine an inherited property.
    FProperties[LowerCase(name)] = std::move(info);
}

void TComponent::EndReading()
{
    FComponentState &= ~csReading;
    // Pointers that FindProperty returned earlier become invalid here.
    FProperties.clear();
    FPropertiesDefined = false;
}

const TComponent::PropertyInfo* TComponent::FindProperty(const std::string& name)
{
    if (!FPropertiesDefined) {
        // Set before the call, so that a look-up made inside DefineProperties sees the partly
        // filled table instead of starting over.
        FPropertiesDefined = true;
        DefineProperties();
    }
    auto it = FProperties.find(LowerCase(name));
    return it == FProperties.end() ? nullptr : &it->second;
}

void TComponent::RegisterMethod(const std::string& name, std::any method)
{
    FMethods[LowerCase(name)] = std::move(method);
}

const std::any* TComponent::FindMethod(const std::string& name) const
{
    auto it = FMethods.find(LowerCase(name));
    return it == FMethods.end() ? nullptr : &it->second;
}

void TComponent::RegisterProperty(const std::string& name, std::function<void(const TPropValue&)> setter)
{
    PropertyInfo info;
    info.setValue = std::move(setter);
    AddProperty(name, std::move(info));
}

void TComponent::RegisterIntProperty(const std::string& name, std::function<void(int)> setter)
{
    RegisterProperty(name, [setter](const TPropValue& v) { setter(v.AsInteger()); });
}

void TComponent::RegisterBoolProperty(const std::string& name, std::function<void(bool)> setter)
{
    RegisterProperty(name, [setter](const TPropValue& v) { setter(v.AsBoolean()); });
}

void TComponent::RegisterStringProperty(const std::string& name, std::function<void(const std::string&)> setter)
{
    RegisterProperty(name, [setter](const TPropValue& v) { setter(v.AsString()); });
}

void TComponent::RegisterStringsProperty(const std::string& name,
                                         std::function<void(const std::vector<std::string>&)> setter)
{
    RegisterProperty(name, [setter](const TPropValue& v) { setter(v.AsStrings()); });
}

void TComponent::RegisterEnumProperty(const std::string& name, std::vector<std::string> names,
                                      std::function<void(int)> setter)
{
    RegisterProperty(name, [names, setter](const TPropValue& v) { setter(v.AsEnum(names)); });
}

void TComponent::RegisterSetProperty(const std::string& name, std::vector<std::string> names,
                                     std::function<void(unsigned)> setter)
{
    RegisterProperty(name, [names, setter](const TPropValue& v) { setter(v.AsSet(names)); });
}

// ---- class registry --------------------------------------------------------------------

namespace {
std::map<std::string, TComponentFactory>& ClassRegistry()
{
    // Created on first use, so classes can be registered from static initialisers whatever order
    // the source files are initialised in.
    static std::map<std::string, TComponentFactory> registry;
    return registry;
}
}

void RegisterComponentClass(const std::string& className, TComponentFactory factory)
{
    ClassRegistry()[LowerCase(className)] = std::move(factory);
}

TComponentFactory FindComponentClass(const std::string& className)
{
    auto it = ClassRegistry().find(LowerCase(className));
    return it == ClassRegistry().end() ? TComponentFactory() : it->second;
}

std::string UniqueComponentName(const TComponent* owner, const std::string& base)
{
    // Gaps are filled: with Button1 and Button3 present, n = 1 is taken and the result is Button2.
    // Without an owner it is n = 1.
    for (int n = 1;; ++n) {
        std::string candidate = base + std::to_string(n);
        if (owner == nullptr || owner->FindComponent(candidate) == nullptr)
            return candidate;
    }
}
