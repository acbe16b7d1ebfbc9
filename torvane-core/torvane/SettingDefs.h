#ifndef TORVANE_SETTINGDEFS_H
#define TORVANE_SETTINGDEFS_H

// The core settings: stored name and default of every key, in key order and one list per type.
// The key enumerations, the stored-name table and the defaults are all generated from these lists.
// A default may be an expression; it is evaluated once, when the store is built.

// Text settings.
#define TORVANE_STR_SETTINGS(X) \
    X(Nick, Util::getLoginName()) \
    X(UploadSpeed, connectionSpeeds[0]) \
    X(DownloadSpeed, connectionSpeeds[0]) \
    X(Description, "") \
    X(DownloadDirectory, Util::getPath(Util::Downloads)) \
    X(EMail, "") \
    X(ExternalIp, "") \
    X(ExternalIp6, "") \
    X(LanguageFile, "") \
    X(HublistServers, "https://dchublist.org/hublist.xml.bz2;https://www.hublista.hu/hublist.xml.bz2;https://dchublists.com/hublist.xml.bz2;https://hublist.dcbase.org/hublist.xml.bz2;https://dc.ozerki.net/hublist.xml.bz2;") \
    X(HttpProxy, "") \
    X(Mapper, "MiniUPnP") \
    X(BindAddress, "0.0.0.0") \
    X(BindAddress6, "::") \
    X(SocksServer, "") \
    X(SocksUser, "") \
    X(SocksPassword, "") \
    X(ConfigVersion, "0.181") \
    X(ConfigName, "") \
    X(DefaultAwayMessage, "I'm away. State your business and I might answer later if you're lucky.") \
    X(TimeStampsFormat, "%H:%M:%S") \
    X(CID, "") \
    X(NmdcEncoding, "CP1252") \
    X(LogDirectory, Util::getPath(Util::UserConfig) + "Logs/") \
    X(LogFormatPostDownload, "%Y-%m-%d %H:%M: %[target] " + ResourceManager::getString(ResourceManager::DownloadedFrom) + transferLogTail) \
    X(LogFormatPostUpload, "%Y-%m-%d %H:%M: %[source] " + ResourceManager::getString(ResourceManager::UploadedTo) + transferLogTail) \
    X(LogFormatMainChat, "[%Y-%m-%d %H:%M] %[message]") \
    X(LogFormatPrivateChat, "[%Y-%m-%d %H:%M] %[message]") \
    X(LogFileMainChat, "%[hubURL].log") \
    X(LogFilePrivateChat, "PM/%B - %Y/%[userNI].log") \
    X(LogFileStatus, "%[hubURL]_status.log") \
    X(LogFileUpload, "Uploads.log") \
    X(LogFileDownload, "Downloads.log") \
    X(LogFileSystem, "%Y-%m-system.log") \
    X(LogFormatSystem, "[%Y-%m-%d %H:%M] %[message]") \
    X(LogFormatStatus, "[%Y-%m-%d %H:%M] %[message]") \
    X(TLSPrivateKeyFile, Util::getPath(Util::UserConfig) + "Certificates/client.key") \
    X(TLSCertificateFile, Util::getPath(Util::UserConfig) + "Certificates/client.crt") \
    X(TLSTrustedCertificatesPath, Util::getPath(Util::UserConfig) + "Certificates/") \
    X(CountryFormat, "%[2code]") \
    X(DateFormat, "%Y-%m-%d %H:%M") \
    X(SkiplistShare, "(.*\\.(scn|asd|lnk|url|log|crc|dat|sfk|mxm))$|(rushchk.log)") \
    X(FreeSlotsExtensions, "*.nfo|*.sfv") \
    X(SkiplistDownload, ".*|*All-Files-CRC-OK*|Descript.ion|thumbs.db|*.bad|*.missing|rushchk.log") \
    X(HighPrioFiles, "*.sfv|*.nfo|*sample*|*subs*|*.jpg|*cover*|*.pls|*.m3u") \
    X(AsDefaultFailedGroup, "Failed Bundles")

// Signed 32-bit integer settings.
#define TORVANE_INT_SETTINGS(X) \
    X(IncomingConnections, 0) \
    X(IncomingConnections6, 0) \
    X(InPort, randomPort()) \
    X(Slots, 2) \
    X(BufferSize, 256) \
    X(DownloadSlots, 50) \
    X(MaxDownloadSpeed, 0) \
    X(MinUploadSpeed, 0) \
    X(SocksPort, 1080) \
    X(MaxCompression, 6) \
    X(SetMinislotSize, 512) \
    X(ShutdownInterval, 150) \
    X(ExtraSlots, 3) \
    X(ExtraPartialSlots, 1) \
    X(ExtraDownloadSlots, 3) \
    X(DisconnectSpeed, 5) \
    X(DisconnectFileSpeed, 15) \
    X(DisconnectTime, 40) \
    X(RemoveSpeed, 2) \
    X(DisconnectFileSize, 50) \
    X(NumberOfSegments, 3) \
    X(MaxHashSpeed, 0) \
    X(PMLogLines, 10) \
    X(SearchTime, 15) \
    X(MinimumSearchInterval, 5) \
    X(MaxAutoMatchSource, 5) \
    X(UDPPort, randomPort()) \
    X(OutgoingConnections, 0) \
    X(SocketInBuffer, 0) \
    X(SocketOutBuffer, 0) \
    X(AutoRefreshTime, 60) \
    X(AutoSearchLimit, 15) \
    X(MaxCommandLength, 524288) \
    X(TLSPort, randomPort()) \
    X(DownConnPerSec, 2) \
    X(HighestPrioSize, 64) \
    X(HighPrioSize, 0) \
    X(NormalPrioSize, 0) \
    X(LowPrioSize, 0) \
    X(BandwidthLimitStart, 1) \
    X(BandwidthLimitEnd, 1) \
    X(MaxDownloadSpeedRealTime, 0) \
    X(MaxUploadSpeedTime, 0) \
    X(MaxDownloadSpeedPrimary, 0) \
    X(MaxUploadSpeedPrimary, 0) \
    X(SlotsAlternateLimiting, 1) \
    X(SlotsPrimaryLimiting, 0) \
    X(MaxFileSizeShared, 0) \
    X(MinSegmentSize, 1024) \
    X(AutoSlots, 5) \
    X(IncomingRefreshTime, 60) \
    X(ConfigBuildNumber, 2029) \
    X(PmMessageCache, 20) \
    X(HubMessageCache, 0) \
    X(LogMessageCache, 100) \
    X(MaxRecentHubs, 30) \
    X(MaxRecentPrivateChats, 15) \
    X(MaxRecentFilelists, 15) \
    X(FavDownloadSpeed, 0) \
    X(SettingsProfile, 0) \
    X(LogLines, 500) \
    X(MaxMCNDownloads, 1) \
    X(MaxMCNUploads, 1) \
    X(RecentBundleHours, 24) \
    X(DisconnectMinSources, 2) \
    X(AutoprioType, 1) \
    X(AutoprioInterval, 10) \
    X(AutosearchExpireDays, 5) \
    X(TLSMode, 1) \
    X(UpdateMethod, 2) \
    X(FullListDLLimit, 30000) \
    X(LastListProfile, 0) \
    X(MaxHashingThreads, defaultHashingThreads(std::thread::hardware_concurrency())) \
    X(HashersPerVolume, 1) \
    X(SubtractlistSkip, 0) \
    X(BloomMode, 0) \
    X(AwayIdleTime, 5) \
    X(SearchHistoryMax, 10) \
    X(ExcludeHistoryMax, 10) \
    X(DirectoryHistoryMax, 10) \
    X(MinDupeCheckSize, 512) \
    X(DbCacheSize, 8) \
    X(DLAutoDisconnectMode, 0) \
    X(RemovedTrees, 0) \
    X(RemovedFiles, 0) \
    X(MultithreadedRefresh, 1) \
    X(MaxRunningBundles, 0) \
    X(DefaultShareProfile, 0) \
    X(UpdateChannel, 0) \
    X(AutoSearchEvery, 5) \
    X(ASDelayHours, 12)

// Boolean settings.
#define TORVANE_BOOL_SETTINGS(X) \
    X(AdlsBreakOnFirst, false) \
    X(AllowUntrustedClients, true) \
    X(AllowUntrustedHubs, true) \
    X(AutoDetectIncomingConnection, true) \
    X(AutoDetectIncomingConnection6, true) \
    X(AutoFollow, true) \
    X(AutoKick, false) \
    X(AutoKickNoFavs, false) \
    X(AutoSearch, true) \
    X(CompressTransfers, true) \
    X(DontDlAlreadyQueued, false) \
    X(DontDLAlreadyShared, false) \
    X(FavShowJoins, false) \
    X(FilterMessages, true) \
    X(GetUserCountry, true) \
    X(GetUserInfo, true) \
    X(HubUserCommands, true) \
    X(KeepLists, false) \
    X(LogDownloads, false) \
    X(LogFilelistTransfers, false) \
    X(LogFinishedDownloads, false) \
    X(LogMainChat, false) \
    X(LogPrivateChat, false) \
    X(LogStatusMessages, false) \
    X(LogSystem, true) \
    X(LogUploads, false) \
    X(SocksResolve, true) \
    X(NoAwayMsgToBots, true) \
    X(NoIpOverride, false) \
    X(LowestPrio, false) \
    X(ShareHidden, false) \
    X(ShowJoins, false) \
    X(TimeDependentThrottle, false) \
    X(TimeStamps, true) \
    X(SearchPassiveAlways, false) \
    X(RemoveForbidden, true) \
    X(MultiChunk, true) \
    X(Away, false) \
    X(SegmentsManual, false) \
    X(ReportFoundAlternates, true) \
    X(UseAutoPriorityByDefault, false) \
    X(AutoDetectionUseLimited, true) \
    X(LogScheduledRefreshes, true) \
    X(AutoCompleteBundles, false) \
    X(EnableSUDP, false) \
    X(NmdcMagnetWarn, true) \
    X(UpdateIPHourly, false) \
    X(UseSlowDisconnectingDefault, true) \
    X(PrioListHighest, false) \
    X(QIAutoPrio, true) \
    X(ReportAddedSources, false) \
    X(OverlapSlowUser, true) \
    X(FormatDirRemoteTime, false) \
    X(LogHashedFiles, false) \
    X(UsePartialSharing, true) \
    X(ReportBlockedShare, true) \
    X(MCNAutoDetect, true) \
    X(DLAutoDetect, true) \
    X(ULAutoDetect, true) \
    X(DupesInFilelists, true) \
    X(DupesInChat, true) \
    X(NoZeroByte, false) \
    X(SystemShowUploads, false) \
    X(SystemShowDownloads, false) \
    X(WizardRunNew, true) \
    X(FormatRelease, true) \
    X(UseAdls, true) \
    X(DupeSearch, true) \
    X(DisAllowConnectionToPassedHubs, false) \
    X(AutoAddSource, true) \
    X(ShareSkiplistUseRegexp, true) \
    X(DownloadSkiplistUseRegexp, false) \
    X(HighestPriorityUseRegexp, false) \
    X(UseHighlight, false) \
    X(IPUpdate, true) \
    X(IgnoreUseRegexpOrWc, true) \
    X(AllowMatchFullList, true) \
    X(ShowChatNotify, false) \
    X(FreeSpaceWarn, true) \
    X(ClearDirectoryHistory, false) \
    X(ClearExcludeHistory, false) \
    X(ClearDirHistory, false) \
    X(NoIpOverride6, false) \
    X(IPUpdate6, false) \
    X(SkipEmptyDirsShare, true) \
    X(RemoveExpiredAs, false) \
    X(AdcLogGroupCID, true) \
    X(ShareFollowSymlinks, true) \
    X(UseDefaultCertPaths, true) \
    X(StartupRefresh, true) \
    X(FLReportDupeFiles, true) \
    X(UseUploadBundles, true) \
    X(LogIgnored, true) \
    X(RemoveFinishedBundles, false) \
    X(AlwaysCCPM, false) \
    X(PopupBotPms, true) \
    X(PopupHubPms, true) \
    X(SortFavUsersFirst, false)

// Signed 64-bit integer settings.
#define TORVANE_INT64_SETTINGS(X) \
    X(TotalUpload, 0) \
    X(TotalDownload, 0)

#endif
