/*
 * Exports a menu on the session bus under the dbusmenu interface, answering every call itself
 * instead of through the library's server. set() flattens a MenuNode tree into a vector of Entry
 * records, gives the new layout a fresh block of ids and emits LayoutUpdated. The registered
 * vtable hands incoming method calls and property reads to Impl, which builds layouts and property
 * dictionaries from that vector and turns clicks into the pick callback. A separate GObject
 * subclass of DbusmenuServer only carries the object path, so an indicator can learn where this
 * menu answers.
 */
#include "platform/shell/backends/gtk/dbus_menu.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/server.h>

#include <limits>
#include <string_view>
#include <utility>

namespace shell::gtk {
namespace {

// Used when emitting LayoutUpdated; it matches the interface name in the introspection data below.
constexpr const char* INTERFACE = "com.canonical.dbusmenu";

// Parsed into node info by the constructor, which registers its first interface; the method and
// property names here must match the branches of Impl::call and Impl::property.
constexpr const char* INTROSPECTION = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
  </interface>
</node>)xml";

// A single "_" marks a mnemonic in dbusmenu labels; ours are shown as given.
std::string label_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    // Doubling each underscore makes it literal: "a_b" is sent as "a__b".
    if (c == '_')
      out += '_';
  }
  return out;
}

// One element of the exported menu; the root is entry 0.
struct Entry {
  // The root, built as Entry{}, thereby counts as a submenu.
  MenuNode::Kind kind = MenuNode::Kind::submenu;
  std::string id;
  std::string label;
  bool enabled = true;
  bool checked = false;
  std::optional<GdkAccelerator> accelerator;
  // Positions in the same entry vector, not dbusmenu ids; id_of() converts them.
  std::vector<std::uint32_t> children;  // entry indices
};

// Appends depth-first, each node before its own children, so a parent's index is smaller than its
// children's. E.g. a submenu A holding B, then an item C, give entries 1 = A, 2 = B, 3 = C.
void flatten_into(std::vector<Entry>& entries, std::uint32_t parent,
                  const std::vector<MenuNode>& nodes) {
  // `entries[parent]` is looked up anew after every push_back, since push_back may reallocate and
  // a held reference would dangle.
  entries[parent].children.reserve(nodes.size());
  for (const MenuNode& node : nodes) {
    const auto index = static_cast<std::uint32_t>(entries.size());
    entries.push_back(Entry{node.kind,
                            node.id,
                            label_text(node.text),
                            node.enabled,
                            node.checked,
                            node.accelerator,
                            {}});
    entries[parent].children.push_back(index);
    // Only submenus have their children flattened; children of any other kind are not exported.
    if (node.kind == MenuNode::Kind::submenu)
      flatten_into(entries, index, node.children);
  }
}

// Builds the dbusmenu shortcut: an array holding one key combination, modifier names in the fixed
// order below, then the key name. E.g. Control and Shift with the key s give [["Control", "Shift",
// "s"]].
GVariant* shortcut_value(const GdkAccelerator& accelerator) {
  GVariantBuilder keys;
  g_variant_builder_init(&keys, G_VARIANT_TYPE("as"));
  static constexpr std::pair<unsigned, const char*> modifiers[] = {
      {GDK_CONTROL_MASK, "Control"},
      {GDK_MOD1_MASK, "Alt"},
      {GDK_SHIFT_MASK, "Shift"},
      {GDK_SUPER_MASK, "Super"},
  };
  for (const auto& [mask, name] : modifiers) {
    if (accelerator.modifiers & mask)
      g_variant_builder_add(&keys, "s", name);
  }
  const char* key = gdk_keyval_name(accelerator.key);
  // A keyval without a name still yields an entry, the empty string, rather than a null.
  g_variant_builder_add(&keys, "s", key ? key : "");
  GVariantBuilder shortcut;
  g_variant_builder_init(&shortcut, G_VARIANT_TYPE("aas"));
  g_variant_builder_add_value(&shortcut, g_variant_builder_end(&keys));
  return g_variant_builder_end(&shortcut);
}

// Whether `names` (empty: every property) asks for `name`.
bool wanted(const std::vector<std::string>& names, std::string_view name) {
  if (names.empty())
    return true;
  for (const auto& n : names) {
    if (n == name)
      return true;
  }
  return false;
}

// `&s` borrows each string from the variant; copying them lets the caller unref the array right
// after.
std::vector<std::string> string_list(GVariant* array) {
  std::vector<std::string> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  const char* name = nullptr;
  while (g_variant_iter_next(&iter, "&s", &name))
    out.emplace_back(name);
  return out;
}

}  // namespace

struct DbusMenu::Impl {
  std::string path;
  PickHandler on_pick;
  // Stays null when the session bus cannot be reached; then nothing is registered and set() emits
  // no signal.
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* info = nullptr;
  // 0 means not registered; the destructor and set() check it.
  guint registration = 0;
  // Always holds the root at index 0, so find(0) and layout(0) work before the first set().
  std::vector<Entry> entries{Entry{}};
  // Ids are first_id + entry index; every layout takes fresh ones, so a
  // click meant for an old layout can never pick an item of the new one.
  std::int32_t first_id = 0;
  // Advanced by every set(); GetLayout and LayoutUpdated report it.
  std::uint32_t revision = 0;

  // The entry of a dbusmenu id in the current layout.
  const Entry* find(std::int32_t id, std::uint32_t* index = nullptr) const {
    // Id 0 always means the root, whatever first_id is.
    if (id == 0) {
      if (index)
        *index = 0;
      return &entries[0];
    }
    // Computed in 64 bits so that no client id can overflow; 0 is rejected because index 0 belongs
    // to id 0 alone. E.g. first_id 10 with 4 entries maps ids 11 to 13 onto indices 1 to 3, while
    // ids 10 and 14 give null.
    const std::int64_t at = std::int64_t{id} - first_id;
    if (at <= 0 || at >= static_cast<std::int64_t>(entries.size()))
      return nullptr;
    if (index)
      *index = static_cast<std::uint32_t>(at);
    return &entries[static_cast<std::size_t>(at)];
  }

  std::int32_t id_of(std::uint32_t index) const {
    return index == 0 ? 0 : first_id + static_cast<std::int32_t>(index);
  }

  // The properties every item of a kind shares, built once: a long menu's
  // layout then allocates little more than its labels.
  struct Shared {
    // A name-to-variant dictionary entry, sunk into a held reference that ~Shared releases.
    static GVariant* property(const char* name, GVariant* value) {
      return g_variant_ref_sink(
          g_variant_new_dict_entry(g_variant_new_string(name), g_variant_new_variant(value)));
    }
    // Only the key is shared, since each label differs; properties() pairs it with a new string
    // per entry.
    GVariant* label = g_variant_ref_sink(g_variant_new_string("label"));
    GVariant* submenu = property("children-display", g_variant_new_string("submenu"));
    GVariant* separator = property("type", g_variant_new_string("separator"));
    GVariant* disabled = property("enabled", g_variant_new_boolean(FALSE));
    GVariant* checkmark = property("toggle-type", g_variant_new_string("checkmark"));
    GVariant* checked = property("toggle-state", g_variant_new_int32(1));
    GVariant* unchecked = property("toggle-state", g_variant_new_int32(0));
    Shared() = default;
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    ~Shared() {
      for (GVariant* value : {label, submenu, separator, disabled, checkmark, checked, unchecked})
        g_variant_unref(value);
    }
  } shared;

  // Builds one entry's a{sv} dictionary, keeping only the names asked for. Enabled is sent only as
  // false, and toggle keys only for check items.
  GVariant* properties(const Entry& entry, bool root, const std::vector<std::string>& names) const {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    auto add = [&](const char* name, GVariant* property) {
      if (wanted(names, name))
        g_variant_builder_add_value(&props, property);
    };
    // The root carries nothing but children-display.
    if (root) {
      add("children-display", shared.submenu);
      return g_variant_builder_end(&props);
    }
    // Separators carry only their type, no label.
    if (entry.kind == MenuNode::Kind::separator) {
      add("type", shared.separator);
      return g_variant_builder_end(&props);
    }
    if (wanted(names, "label")) {
      g_variant_builder_add_value(
          &props,
          g_variant_new_dict_entry(
              shared.label, g_variant_new_variant(g_variant_new_string(entry.label.c_str()))));
    }
    if (!entry.enabled)
      add("enabled", shared.disabled);
    if (entry.kind == MenuNode::Kind::check) {
      add("toggle-type", shared.checkmark);
      add("toggle-state", entry.checked ? shared.checked : shared.unchecked);
    }
    if (entry.kind == MenuNode::Kind::submenu)
      add("children-display", shared.submenu);
    // Unlike the shared properties, the shortcut value is built on every call.
    if (entry.accelerator && wanted(names, "shortcut"))
      g_variant_builder_add(&props, "{sv}", "shortcut", shortcut_value(*entry.accelerator));
    return g_variant_builder_end(&props);
  }

  // Builds the recursive (ia{sv}av) node: depth -1 is unlimited, 0 stops at this node, n goes n
  // levels down. E.g. depth 1 on the root gives the root and its direct children, each with an
  // empty child array.
  GVariant* layout(std::uint32_t index, int depth, const std::vector<std::string>& names) const {
    const Entry& entry = entries[index];
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (depth != 0) {
      for (std::uint32_t child : entry.children) {
        g_variant_builder_add_value(
            &children, g_variant_new_variant(layout(child, depth < 0 ? -1 : depth - 1, names)));
      }
    }
    // Index 0 always gets id 0 and the root's properties.
    GVariant* fields[] = {g_variant_new_int32(id_of(index)), properties(entry, index == 0, names),
                          g_variant_builder_end(&children)};
    return g_variant_new_tuple(fields, 3);
  }

  // Answers the click; the pick runs after the answer is queued, and may
  // itself replace the menu.
  void clicked(std::int32_t id) {
    // Unknown ids, the root, disabled items, separators and submenus are ignored without an
    // answer.
    const Entry* entry = find(id);
    if (entry == nullptr || entry == &entries[0] || !entry->enabled ||
        entry->kind == MenuNode::Kind::separator || entry->kind == MenuNode::Kind::submenu) {
      return;
    }
    // Copied before on_pick runs: the handler may call set(), which replaces `entries` and would
    // leave `entry` dangling.
    std::string item = entry->id;
    if (on_pick)
      on_pick(item);
  }

  // Dispatches each dbusmenu method by name; every branch answers the invocation exactly once,
  // with a value or an error.
  void call(const char* method, GVariant* args, GDBusMethodInvocation* invocation) {
    const std::string_view name = method;
    if (name == "GetLayout") {
      gint32 parent = 0;
      gint32 depth = -1;
      GVariant* wanted_names = nullptr;
      // `@as` hands back a new reference to the array, released once the names are copied.
      g_variant_get(args, "(ii@as)", &parent, &depth, &wanted_names);
      const auto names = string_list(wanted_names);
      g_variant_unref(wanted_names);
      std::uint32_t index = 0;
      if (!find(parent, &index)) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "no menu item %d", parent);
        return;
      }
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(u@(ia{sv}av))", revision, layout(index, depth, names)));
    } else if (name == "GetGroupProperties") {
      GVariant* ids = nullptr;
      GVariant* wanted_names = nullptr;
      g_variant_get(args, "(@ai@as)", &ids, &wanted_names);
      const auto names = string_list(wanted_names);
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
      GVariantIter iter;
      g_variant_iter_init(&iter, ids);
      gint32 id = 0;
      while (g_variant_iter_next(&iter, "i", &id)) {
        // Unknown ids are simply left out of the reply.
        if (const Entry* entry = find(id))
          g_variant_builder_add(&out, "(i@a{sv})", id, properties(*entry, id == 0, names));
      }
      g_variant_unref(ids);
      g_variant_unref(wanted_names);
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
    } else if (name == "GetProperty") {
      gint32 id = 0;
      const char* property = nullptr;
      g_variant_get(args, "(i&s)", &id, &property);
      const Entry* entry = find(id);
      GVariant* value = nullptr;
      if (entry) {
        // Asks properties() for this one name and looks it up; a property the entry does not carry
        // gives null and an error. E.g. "enabled" on an enabled item is an error, as only false is
        // ever sent. The floating props is sunk so the unref frees it.
        GVariant* props = properties(*entry, id == 0, {property});
        value = g_variant_lookup_value(props, property, nullptr);
        g_variant_unref(g_variant_ref_sink(props));
      }
      if (!value) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "no property %s on menu item %d", property, id);
        return;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
      g_variant_unref(value);
    } else if (name == "Event") {
      gint32 id = 0;
      const char* event = nullptr;
      // Data and timestamp are skipped by passing null pointers.
      g_variant_get(args, "(i&svu)", &id, &event, nullptr, nullptr);
      // Only "clicked" acts; any other event on a known id is acknowledged and ignored.
      const bool is_click = std::string_view(event) == "clicked";
      const bool known = find(id) != nullptr;
      if (!known) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "no menu item %d", id);
        return;
      }
      g_dbus_method_invocation_return_value(invocation, nullptr);
      if (is_click)
        clicked(id);
    } else if (name == "EventGroup") {
      GVariant* events = nullptr;
      g_variant_get(args, "(@a(isvu))", &events);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      std::vector<std::int32_t> clicks;
      GVariantIter iter;
      g_variant_iter_init(&iter, events);
      gint32 id = 0;
      const char* event = nullptr;
      GVariant* data = nullptr;
      guint32 timestamp = 0;
      // Each `data` comes out as a new reference and is released at once; unknown ids go into the
      // error list, and clicks are only collected until the reply is sent.
      while (g_variant_iter_next(&iter, "(i&svu)", &id, &event, &data, &timestamp)) {
        g_variant_unref(data);
        if (!find(id))
          g_variant_builder_add(&errors, "i", id);
        else if (std::string_view(event) == "clicked")
          clicks.push_back(id);
      }
      g_variant_unref(events);
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(@ai)", g_variant_builder_end(&errors)));
      // Ids are looked up one by one: a pick may replace the menu.
      for (std::int32_t click : clicks)
        clicked(click);
    } else if (name == "AboutToShow") {
      // Always answers that no update is needed; layout changes are announced by set() through
      // LayoutUpdated instead.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (name == "AboutToShowGroup") {
      // Empty update and error lists for any ids, unknown ones included.
      g_dbus_method_invocation_return_value(
          invocation,
          g_variant_new("(@ai@ai)", g_variant_new("ai", nullptr), g_variant_new("ai", nullptr)));
    } else {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                            "no method %s", method);
    }
  }

  // Constant read-only properties: protocol version 3, left-to-right text, normal status and no
  // icon theme path. Null for any other name lets on_get_property report UnknownProperty.
  GVariant* property(std::string_view name) const {
    if (name == "Version")
      return g_variant_new_uint32(3);
    if (name == "TextDirection")
      return g_variant_new_string("ltr");
    if (name == "Status")
      return g_variant_new_string("normal");
    if (name == "IconThemePath")
      return g_variant_new_strv(nullptr, 0);
    return nullptr;
  }
};

namespace {

void on_method_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                    GVariant* args, GDBusMethodInvocation* invocation, gpointer data) {
  // `data` is the Impl given at registration; the destructor unregisters before that Impl is
  // freed.
  static_cast<DbusMenu::Impl*>(data)->call(method, args, invocation);
}

GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                          GError** error, gpointer data) {
  GVariant* value = static_cast<DbusMenu::Impl*>(data)->property(name);
  if (!value)
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return value;
}

// Only method calls and property reads are handled; there is no setter, matching the read-only
// properties.
constexpr GDBusInterfaceVTable VTABLE = {on_method_call, on_get_property, nullptr, {}};

}  // namespace

DbusMenu::DbusMenu(std::string object_path, PickHandler on_pick) : impl_(std::make_unique<Impl>()) {
  impl_->path = std::move(object_path);
  impl_->on_pick = std::move(on_pick);
  // Errors are discarded: without a bus the menu stays unregistered, and set() still replaces
  // entries but emits nothing.
  impl_->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!impl_->bus)
    return;
  impl_->info = g_dbus_node_info_new_for_xml(INTROSPECTION, nullptr);
  // The Impl pointer goes in as user data with no free function, so ~DbusMenu must unregister
  // before impl_ is destroyed.
  impl_->registration =
      g_dbus_connection_register_object(impl_->bus, impl_->path.c_str(), impl_->info->interfaces[0],
                                        &VTABLE, impl_.get(), nullptr, nullptr);
}

DbusMenu::~DbusMenu() {
  // Unregistering first means no callback can reach Impl while the rest is released.
  if (impl_->registration)
    g_dbus_connection_unregister_object(impl_->bus, impl_->registration);
  if (impl_->info)
    g_dbus_node_info_unref(impl_->info);
  if (impl_->bus)
    g_object_unref(impl_->bus);
}

void DbusMenu::set(const std::vector<MenuNode>& nodes) {
  std::vector<Entry> entries(1);
  flatten_into(entries, 0, nodes);
  // The new block starts just past the old one, so no id of the old layout is reused. E.g.
  // first_id 0 with 5 old entries gives first_id 5, so entry 1 becomes id 6 while old ids ran from
  // 1 to 4.
  const auto previous = static_cast<std::int64_t>(impl_->entries.size());
  const std::int64_t next = std::int64_t{impl_->first_id} + previous;
  // Wrap before the ids of this layout would leave the int32 range.
  impl_->first_id =
      next + static_cast<std::int64_t>(entries.size()) < std::numeric_limits<std::int32_t>::max()
          ? static_cast<std::int32_t>(next)
          : 0;
  impl_->entries = std::move(entries);
  ++impl_->revision;
  // Emitted only when registered; parent 0 names the root as the changed item.
  if (impl_->registration) {
    g_dbus_connection_emit_signal(impl_->bus, nullptr, impl_->path.c_str(), INTERFACE,
                                  "LayoutUpdated", g_variant_new("(ui)", impl_->revision, 0),
                                  nullptr);
  }
}

const std::string& DbusMenu::object_path() const {
  return impl_->path;
}

// ---------------------------------------------------------------------------
// The indicator learns its menu's path from a DbusmenuServer's "dbus-object"
// property. This subclass keeps that property for itself, so the server of
// the library never exports anything: our DbusMenu answers at the path.

namespace {

// The parent instance comes first so that casting the GObject pointer to Advertiser lines up.
struct Advertiser {
  DbusmenuServer parent;
  // An owned copy of the path, freed when replaced and on finalize.
  char* path;
};

struct AdvertiserClass {
  DbusmenuServerClass parent_class;
};

// The id under which the overridden "dbus-object" property is installed.
enum { PROP_PATH = 1 };

GType advertiser_type();

void advertiser_set(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
  auto* self = reinterpret_cast<Advertiser*>(object);
  if (id != PROP_PATH) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
    return;
  }
  // Stores a copy of the new path and does nothing else with it.
  g_free(self->path);
  self->path = g_value_dup_string(value);
}

void advertiser_get(GObject* object, guint id, GValue* value, GParamSpec* spec) {
  auto* self = reinterpret_cast<Advertiser*>(object);
  if (id != PROP_PATH) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
    return;
  }
  g_value_set_string(value, self->path);
}

GObjectClass* advertiser_parent_class = nullptr;

void advertiser_finalize(GObject* object) {
  g_free(reinterpret_cast<Advertiser*>(object)->path);
  // Chains up after freeing this type's own field.
  advertiser_parent_class->finalize(object);
}

void advertiser_class_init(gpointer klass, gpointer) {
  // Kept so that finalize can chain up to the parent class.
  advertiser_parent_class = G_OBJECT_CLASS(g_type_class_peek_parent(klass));
  auto* object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = advertiser_set;
  object_class->get_property = advertiser_get;
  object_class->finalize = advertiser_finalize;
  // Overriding the inherited property routes both its reads and writes to the handlers above
  // instead of the parent's.
  g_object_class_override_property(object_class, PROP_PATH, DBUSMENU_SERVER_PROP_DBUS_OBJECT);
}

GType advertiser_type() {
  // Registered once, on first use; static local initialization makes that thread-safe.
  static const GType type = g_type_register_static_simple(
      DBUSMENU_TYPE_SERVER, "NevatroMenuPathAdvertiser", sizeof(AdvertiserClass),
      advertiser_class_init, sizeof(Advertiser), nullptr, GTypeFlags{});
  return type;
}

}  // namespace

void* menu_path_advertiser(const std::string& object_path) {
  // Returns a new reference owned by the caller, with the path set at construction.
  return g_object_new(advertiser_type(), DBUSMENU_SERVER_PROP_DBUS_OBJECT, object_path.c_str(),
                      nullptr);
}

}  // namespace shell::gtk
