#ifndef TORVANE_WEBAPI_WEBSERVERSETTINGDEFS_H
#define TORVANE_WEBAPI_WEBSERVERSETTINGDEFS_H

// The web server's own settings, in the order of the item list (other parts address items by
// position): X(position, key, title, type, default, optional, min, max, unit).
// A port of 0 turns its endpoint off; items from SHARE_FILE_VALIDATION_HOOK_TIMEOUT on bound how
// long the core waits for one API subscriber of the hook in the key.
#define TORVANE_WEB_SERVER_SETTINGS(X) \
    X(PLAIN_PORT, "web_plain_port", WebCfgPort, TYPE_NUMBER, 5600, false, 0, 65535, NO_UNIT) \
    X(PLAIN_BIND_ADDRESS, "web_plain_bind_address", WebCfgBindAddress, TYPE_STRING, "", true, 0, NO_MAXIMUM, NO_UNIT) \
    X(TLS_PORT, "web_tls_port", WebCfgPort, TYPE_NUMBER, 5601, false, 0, 65535, NO_UNIT) \
    X(TLS_BIND_ADDRESS, "web_tls_bind_address", WebCfgBindAddress, TYPE_STRING, "", true, 0, NO_MAXIMUM, NO_UNIT) \
    X(TLS_CERT_PATH, "web_tls_certificate_path", WebCfgCertPath, TYPE_EXISTING_FILE_PATH, "", true, 0, NO_MAXIMUM, NO_UNIT) \
    X(TLS_CERT_KEY_PATH, "web_tls_certificate_key_path", WebCfgCertKeyPath, TYPE_EXISTING_FILE_PATH, "", true, 0, NO_MAXIMUM, NO_UNIT) \
    X(SERVER_THREADS, "web_server_threads", WebCfgServerThreads, TYPE_NUMBER, 4, false, 1, 100, NO_UNIT) \
    X(EXTENSION_ENGINES, "extension_engines", WebCfgExtensionEngines, TYPE_LIST, defaultEngines(), false, 0, NO_MAXIMUM, NO_UNIT) \
    X(DEFAULT_SESSION_IDLE_TIMEOUT, "default_idle_timeout", WebCfgIdleTimeout, TYPE_NUMBER, 20, false, 0, NO_MAXIMUM, R::MinutesLower) \
    X(PING_INTERVAL, "ping_interval", WebCfgPingInterval, TYPE_NUMBER, 30, false, 1, 10000, R::SecondsLower) \
    X(PING_TIMEOUT, "ping_timeout", WebCfgPingTimeout, TYPE_NUMBER, 10, false, 1, 10000, R::SecondsLower) \
    X(EXTENSIONS_DEBUG_MODE, "extensions_debug_mode", WebCfgExtensionsDebugMode, TYPE_BOOLEAN, false, false, 0, NO_MAXIMUM, NO_UNIT) \
    X(EXTENSIONS_INIT_TIMEOUT, "extensions_init_timeout", WebCfgExtensionsInitTimeout, TYPE_NUMBER, 5, false, 1, 60, R::SecondsLower) \
    X(EXTENSIONS_AUTO_UPDATE, "extensions_auto_update", WebCfgExtensionsAutoUpdate, TYPE_BOOLEAN, true, false, 0, NO_MAXIMUM, NO_UNIT) \
    X(SHARE_FILE_VALIDATION_HOOK_TIMEOUT, "share_file_validation_hook_timeout", WebCfgShareFileValidationHookTimeout, TYPE_NUMBER, 30, false, 1, 300, R::SecondsLower) \
    X(SHARE_DIRECTORY_VALIDATION_HOOK_TIMEOUT, "share_directory_validation_hook_timeout", WebCfgShareDirectoryValidationHookTimeout, TYPE_NUMBER, 30, false, 1, 300, R::SecondsLower) \
    X(NEW_SHARE_FILE_VALIDATION_HOOK_TIMEOUT, "new_share_file_validation_hook_timeout", WebCfgNewShareFileValidationHookTimeout, TYPE_NUMBER, 60, false, 1, 3600, R::SecondsLower) \
    X(NEW_SHARE_DIRECTORY_VALIDATION_HOOK_TIMEOUT, "new_share_directory_validation_hook_timeout", WebCfgNewShareDirectoryValidationHookTimeout, TYPE_NUMBER, 60, false, 1, 3600, R::SecondsLower) \
    X(OUTGOING_CHAT_MESSAGE_HOOK_TIMEOUT, "outgoing_chat_message_hook_timeout", WebCfgOutgoingChatMessageHookTimeout, TYPE_NUMBER, 2, false, 1, 60, R::SecondsLower) \
    X(INCOMING_CHAT_MESSAGE_HOOK_TIMEOUT, "incoming_chat_message_hook_timeout", WebCfgIncomingChatMessageHookTimeout, TYPE_NUMBER, 2, false, 1, 60, R::SecondsLower) \
    X(QUEUE_ADD_BUNDLE_FILE_HOOK_TIMEOUT, "queue_add_bundle_file_hook_timeout", WebCfgQueueAddBundleFileHookTimeout, TYPE_NUMBER, 5, false, 1, 300, R::SecondsLower) \
    X(QUEUE_ADD_BUNDLE_HOOK_TIMEOUT, "queue_add_bundle_hook_timeout", WebCfgQueueAddBundleHookTimeout, TYPE_NUMBER, 10, false, 1, 600, R::SecondsLower) \
    X(QUEUE_ADD_SOURCE_HOOK_TIMEOUT, "queue_add_source_hook_timeout", WebCfgQueueAddSourceHookTimeout, TYPE_NUMBER, 5, false, 1, 60, R::SecondsLower) \
    X(QUEUE_FILE_FINISHED_HOOK_TIMEOUT, "queue_file_finished_hook_timeout", WebCfgQueueFileFinishedHookTimeout, TYPE_NUMBER, 60, false, 1, 3600, R::SecondsLower) \
    X(QUEUE_BUNDLE_FINISHED_HOOK_TIMEOUT, "queue_bundle_finished_hook_timeout", WebCfgQueueBundleFinishedHookTimeout, TYPE_NUMBER, 120, false, 1, 3600, R::SecondsLower) \
    X(LIST_MENUITEMS_HOOK_TIMEOUT, "list_menuitems_hook_timeout", WebCfgListMenuitemsHookTimeout, TYPE_NUMBER, 1, false, 1, 60, R::SecondsLower)

#endif
