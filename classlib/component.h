// TObject, TPersistent and TComponent: class names, ownership, names and the property
// registry that the layout reader uses to set stored values generically.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sysutils.h"

class TObject {
public:
    virtual ~TObject() = default;
    // The class's own name; a derived class reports its own.
    virtual std::string ClassName() const { return "TObject"; }
};

class TPersistent : public TObject {
public:
    std::string ClassName() const override { return "TPersistent"; }
    // Copies the state of `source`; raises EConvertError-like Exception when not supported.
    virtual void Assign(const TPersistent* source);
};

// An event is a method reference: assigned when it holds a target.
using TNotifyEvent = std::function<void(TObject* Sender)>;

// One stored value of a layout file, as the reader found it.
struct TPropValue {
    enum class Kind { Integer, Float, String, Ident, Set, StringList, Graphic, Binary };
    Kind kind = Kind::Integer;
    long long integer = 0;
    double real = 0;
    std::string text;                // String: the text; Ident: the identifier; Graphic: class name
    std::vector<std::string> items;  // Set: identifiers; StringList: the strings
    std::string file;                // Graphic: the resource file it was read from
    std::vector<std::uint8_t> bytes; // Graphic and Binary: the data

    // Conversions raise EPropertyError naming what was expected.
    int AsInteger() const;
    double AsFloat() const;
    bool AsBoolean() const;
    const std::string& AsString() const;
    const std::string& AsIdent() const;
    const std::vector<std::string>& AsStrings() const;
    // An identifier from `names`, returned as its index.
    int AsEnum(const std::vector<std::string>& names) const;
    // A set of identifiers from `names`, returned as a bit mask (bit i = names[i]).
    unsigned AsSet(const std::vector<std::string>& names) const;
};

class EPropertyError : public Exception {
public:
    using Exception::Exception;
};

enum TComponentStateFlag : unsigned {
    csLoading = 1u << 0,
    csReading = 1u << 1,
    csDestroying = 1u << 3,
};
using TComponentState = unsigned;

class TComponent : public TPersistent {
public:
    explicit TComponent(TComponent* AOwner);
    ~TComponent() override;
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    std::string ClassName() const override { return "TComponent"; }

    TComponent* Owner() const { return FOwner; }
    const std::string& Name() const { return FName; }
    // Raises EComponentError when the owner already has a component of that name (ignoring case).
    virtual void SetName(const std::string& value);
    long Tag() const { return FTag; }
    void SetTag(long value) { FTag = value; }

    int ComponentCount() const { return static_cast<int>(FComponents.size()); }
    TComponent* Components(int index) const { return FComponents.at(index); }
    // Finds an owned component by name, ignoring case; nullptr when there is none.
    TComponent* FindComponent(const std::string& name) const;
    // Frees every owned component, the last created first.
    void DestroyComponents();

    TComponentState ComponentState() const { return FComponentState; }

    // Layout support. The reader creates a component with its owner, then calls
    // SetParentComponent with the object it is nested in, sets the stored properties,
    // and calls Loaded on every component once the whole tree is read.
    virtual void SetParentComponent(TComponent* value);
    virtual void Loaded();
    void BeginLoading() { FComponentState |= csLoading | csReading; }
    // The reader is done with the component: its property table goes too (a later look-up
    // builds it again).
    void EndReading();

    enum class PropKind { Value, Reference, Event };
    struct PropertyInfo {
        PropKind kind = PropKind::Value;
        std::function<void(const TPropValue&)> setValue;
        std::function<void(TComponent*)> setReference;
        std::function<void(const std::any&)> setEvent;
    };
    // nullptr when the component has no property of that name (compared ignoring case).
    const PropertyInfo* FindProperty(const std::string& name);

    // Handlers that a layout can bind by name (the published methods of a form).
    void RegisterMethod(const std::string& name, std::any method);
    const std::any* FindMethod(const std::string& name) const;

protected:
    // Adds the component's published properties; each class calls its ancestor's first. Called
    // once, on the first look-up by name (a layout being read), so components made in code
    // never build the table.
    virtual void DefineProperties() {}

    void RegisterProperty(const std::string& name, std::function<void(const TPropValue&)> setter);
    void RegisterIntProperty(const std::string& name, std::function<void(int)> setter);
    void RegisterBoolProperty(const std::string& name, std::function<void(bool)> setter);
    void RegisterStringProperty(const std::string& name, std::function<void(const std::string&)> setter);
    void RegisterStringsProperty(const std::string& name, std::function<void(const std::vector<std::string>&)> setter);
    void RegisterEnumProperty(const std::string& name, std::vector<std::string> names, std::function<void(int)> setter);
    void RegisterSetProperty(const std::string& name, std::vector<std::string> names,
                             std::function<void(unsigned)> setter);

    // A reference to another component of the layout, resolved after the whole tree is read.
    template <class T>
    void RegisterReference(const std::string& name, std::function<void(T*)> setter)
    {
        PropertyInfo info;
        info.kind = PropKind::Reference;
        info.setReference = [name, setter](TComponent* c) {
            T* typed = dynamic_cast<T*>(c);
            if (c != nullptr && typed == nullptr)
                throw EPropertyError("'" + c->Name() + "' (" + c->ClassName() + ") does not fit property " + name);
            setter(typed);
        };
        AddProperty(name, std::move(info));
    }

    // An event bound by handler name; the handler must have the event's exact type.
    template <class Fn>
    void RegisterEvent(const std::string& name, Fn& field)
    {
        PropertyInfo info;
        info.kind = PropKind::Event;
        info.setEvent = [name, &field](const std::any& method) {
            const Fn* fn = std::any_cast<Fn>(&method);
            if (fn == nullptr)
                throw EPropertyError("the handler does not have the type of event " + name);
            field = *fn;
        };
        AddProperty(name, std::move(info));
    }

    // Called when an owned component is inserted or removed.
    virtual void Notification(TComponent* component, bool inserting);

    TComponentState FComponentState = 0;

private:
    void AddProperty(const std::string& name, PropertyInfo info);
    void InsertComponent(TComponent* component);
    void RemoveComponent(TComponent* component);

    TComponent* FOwner = nullptr;
    std::string FName;
    long FTag = 0;
    std::vector<TComponent*> FComponents;
    std::map<std::string, PropertyInfo> FProperties; // keyed by lower-case name
    bool FPropertiesDefined = false;
    std::map<std::string, std::any> FMethods; // keyed by lower-case name
};

// Class registry: the layout creates components by their registered class names.
using TComponentFactory = std::function<TComponent*(TComponent* owner)>;
void RegisterComponentClass(const std::string& className, TComponentFactory factory);
// nullptr factory when the class is unknown (compared ignoring case).
TComponentFactory FindComponentClass(const std::string& className);

// The smallest n from 1 up for which `owner` has no component named base + n (ignoring case).
std::string UniqueComponentName(const TComponent* owner, const std::string& base);
