#ifndef TORVANE_SETTINGSMANAGERLISTENER_H
#define TORVANE_SETTINGSMANAGERLISTENER_H

namespace vesk {

class SimpleXML;

// Events of the settings file. Managers that keep their own elements in it read them at Load
// and add them at Save; the document's cursor is inside the root element for both.
class SettingsManagerListener {
public:
    virtual ~SettingsManagerListener() = default;

    template <int I>
    struct X {
        enum { TYPE = I };
    };
    using Load = X<0>;
    using Loaded = X<1>;
    using Save = X<2>;

    virtual void on(Load, SimpleXML&) noexcept {}
    // Whether the settings file or its backup was read.
    virtual void on(Loaded, bool) noexcept {}
    virtual void on(Save, SimpleXML&) noexcept {}
};

} // namespace vesk

#endif
