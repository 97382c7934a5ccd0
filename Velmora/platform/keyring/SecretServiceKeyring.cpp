#include "Velmora/platform/keyring/SecretServiceKeyring.h"

#include <libsecret/secret.h>

#include <future>
#include <mutex>
#include <thread>

namespace velmora {
namespace {

// The Secret Service's generic-password schema (the one secret-tool writes): an item is its
// account attribute, whoever stored it, so a store replaces any item of that account.
const SecretSchema& schema()
{
    static const SecretSchema s = {
        "org.freedesktop.Secret.Generic",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {{"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return s;
}

Error keyringError(KeyringErrorCode code, std::string text)
{
    return Error{"velmora.keyring", static_cast<long>(code), std::move(text)};
}

std::string takeMessage(GError*& error)
{
    std::string text = error && error->message ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

struct Attributes {
    explicit Attributes(const std::string& account)
        : table(g_hash_table_new(g_str_hash, g_str_equal))
    {
        g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    }
    ~Attributes() { g_hash_table_unref(table); }
    GHashTable* table;
};

} // namespace

struct SecretServiceKeyring::Impl {
    std::mutex mutex; // guards service
    SecretService* service = nullptr;

    // The service proxy, opened on first use and again after a failure; none when no
    // Secret Service answers.
    SecretService* open(std::string& problem)
    {
        std::lock_guard lock(mutex);
        if (service) return service;
        GError* error = nullptr;
        service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, &error);
        if (!service) {
            problem = takeMessage(error);
            return nullptr;
        }
        // The proxy exists even when nobody owns the name: ask the service to open a session.
        if (!secret_service_ensure_session_sync(service, nullptr, &error)) {
            problem = takeMessage(error);
            g_clear_object(&service);
            return nullptr;
        }
        return service;
    }

    void forget()
    {
        std::lock_guard lock(mutex);
        g_clear_object(&service);
    }

    // The watch: its own GLib context and loop on its own thread, so that the signals are
    // dispatched whatever the caller's threads run.
    GMainContext* watchContext = nullptr;
    GMainLoop* watchLoop = nullptr;
    std::thread watchThread;
    std::function<void()> changed;

    static void signalled(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data)
    {
        static_cast<Impl*>(data)->changed();
    }

    void runWatch(std::promise<void>& subscribed)
    {
        g_main_context_push_thread_default(watchContext);
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        guint properties = 0;
        guint collections = 0;
        if (bus) {
            // A collection's Locked property (and its items) changing, and the service's
            // word that a collection changed: gnome-keyring and KWallet send one or both.
            properties = g_dbus_connection_signal_subscribe(bus, nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                                            nullptr, "org.freedesktop.Secret.Collection",
                                                            G_DBUS_SIGNAL_FLAGS_NONE, &Impl::signalled, this, nullptr);
            collections = g_dbus_connection_signal_subscribe(bus, nullptr, "org.freedesktop.Secret.Service", "CollectionChanged",
                                                             "/org/freedesktop/secrets", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                             &Impl::signalled, this, nullptr);
        }
        subscribed.set_value();
        g_main_loop_run(watchLoop);
        if (bus) {
            g_dbus_connection_signal_unsubscribe(bus, properties);
            g_dbus_connection_signal_unsubscribe(bus, collections);
            g_object_unref(bus);
        }
        g_main_context_pop_thread_default(watchContext);
    }

    void startWatch(std::function<void()> callback)
    {
        if (watchThread.joinable()) return;
        changed = std::move(callback);
        watchContext = g_main_context_new();
        watchLoop = g_main_loop_new(watchContext, FALSE);
        // Returns once the signals are asked for: a change after a later call is not missed.
        std::promise<void> subscribed;
        auto ready = subscribed.get_future();
        watchThread = std::thread([this, &subscribed] { runWatch(subscribed); });
        ready.wait();
    }

    void stopWatch()
    {
        if (!watchThread.joinable()) return;
        // Quit from inside the loop (a source it dispatches), so that a quit asked before the
        // loop runs is not lost.
        GSource* quit = g_idle_source_new();
        g_source_set_callback(quit, [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        }, watchLoop, nullptr);
        g_source_attach(quit, watchContext);
        g_source_unref(quit);
        watchThread.join();
        g_main_loop_unref(watchLoop);
        g_main_context_unref(watchContext);
    }
};

SecretServiceKeyring::SecretServiceKeyring() : impl_(std::make_unique<Impl>()) {}

SecretServiceKeyring::~SecretServiceKeyring()
{
    impl_->stopWatch();
    impl_->forget();
}

void SecretServiceKeyring::watch(std::function<void()> changed) { impl_->startWatch(std::move(changed)); }

Keyring::Lookup SecretServiceKeyring::load(const std::string& account)
{
    std::string problem;
    SecretService* service = impl_->open(problem);
    if (!service) return {Status::unavailable, {}, problem};
    Attributes attributes(account);
    GError* error = nullptr;
    GList* items = secret_service_search_sync(service, &schema(), attributes.table,
                                              static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                                              nullptr, &error);
    if (error) {
        const std::string text = takeMessage(error);
        impl_->forget();
        return {Status::failed, {}, text};
    }
    Lookup result{Status::notFound, {}, {}};
    for (GList* l = items; l; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        if (secret_item_get_locked(item)) {
            if (result.status == Status::notFound) result = {Status::locked, {}, "the keyring is locked"};
            continue;
        }
        SecretValue* value = secret_item_get_secret(item);
        if (!value) continue;
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        result = {Status::found, std::string(bytes, length), {}};
        secret_value_unref(value);
        break;
    }
    g_list_free_full(items, g_object_unref);
    return result;
}

Result<void> SecretServiceKeyring::store(const std::string& account, const std::string& label, const std::string& secret)
{
    std::string problem;
    SecretService* service = impl_->open(problem);
    if (!service) return keyringError(KeyringErrorCode::unavailable, problem);
    GError* error = nullptr;
    // Checked first, so that a locked keyring is refused instead of raising an unlock prompt.
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    if (error) {
        const std::string text = takeMessage(error);
        impl_->forget();
        return keyringError(KeyringErrorCode::failed, text);
    }
    if (!collection) return keyringError(KeyringErrorCode::failed, "the keyring has no default collection");
    if (secret_collection_get_locked(collection)) {
        g_object_unref(collection);
        return keyringError(KeyringErrorCode::locked, "the keyring is locked");
    }
    Attributes attributes(account);
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "application/json");
    // Created with "replace": the service swaps an item with the same attributes for the new
    // one, so the old secret stays until the new one is stored.
    SecretItem* item = secret_item_create_sync(collection, &schema(), attributes.table, label.c_str(), value,
                                               SECRET_ITEM_CREATE_REPLACE, nullptr, &error);
    secret_value_unref(value);
    g_object_unref(collection);
    if (!item) return keyringError(KeyringErrorCode::failed, takeMessage(error));
    // Items of the account with other attributes (written by another program) go, so that
    // one item answers for the account.
    GList* items = secret_service_search_sync(service, &schema(), attributes.table, SECRET_SEARCH_ALL, nullptr, nullptr);
    const char* kept = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
    for (GList* l = items; l; l = l->next) {
        auto* other = static_cast<SecretItem*>(l->data);
        if (g_strcmp0(g_dbus_proxy_get_object_path(G_DBUS_PROXY(other)), kept) != 0)
            secret_item_delete_sync(other, nullptr, nullptr);
    }
    g_list_free_full(items, g_object_unref);
    g_object_unref(item);
    return {};
}

Result<void> SecretServiceKeyring::remove(const std::string& account)
{
    std::string problem;
    SecretService* service = impl_->open(problem);
    if (!service) return keyringError(KeyringErrorCode::unavailable, problem);
    Attributes attributes(account);
    GError* error = nullptr;
    secret_service_clear_sync(service, &schema(), attributes.table, nullptr, &error);
    if (error) return keyringError(KeyringErrorCode::failed, takeMessage(error));
    return {};
}

} // namespace velmora
