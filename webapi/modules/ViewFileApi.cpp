#include "modules/ViewFileApi.h"

#include "api/DeferredAnswer.h"
#include "api/JsonFields.h"
#include "api/RequestDecoder.h"
#include "api/RequestException.h"
#include "api/Serializer.h"
#include "api/Session.h"
#include "server/FileServer.h"

#include <torvane/ViewFileManager.h>

#include <utility>

namespace webserver {

using vesk::ViewFile;
using vesk::ViewFileManager;

namespace {

const std::string alreadyOpenText = "File with the same TTH is open already";

bool readTextFlag(const json& body) {
    return JsonFields::readOptionalBool("text", body, false).value_or(false);
}

int64_t readSize(const json& body) {
    return JsonFields::parseNonNegativeInt64("size", JsonFields::lookupField("size", body, true), false);
}

} // namespace

ViewFileApi::ViewFileApi(Session* session)
    : SubscribableApiModule(session, Access::VIEW_FILE_VIEW,
                            {"view_file_added", "view_file_removed", "view_file_updated", "view_file_finished"}) {
    const auto tth = param("tth_param", "^[0-9A-Z]{39}$");
    addHandler(Access::VIEW_FILE_VIEW, ApiRequest::METHOD_GET, {}, &ViewFileApi::handleGetFiles);
    addHandler(Access::VIEW_FILE_EDIT, ApiRequest::METHOD_POST, {}, &ViewFileApi::handleAddFile);
    addHandler(Access::VIEW_FILE_VIEW, ApiRequest::METHOD_GET, {tth}, &ViewFileApi::handleGetFile);
    addHandler(Access::VIEW_FILE_EDIT, ApiRequest::METHOD_POST, {tth}, &ViewFileApi::handleAddLocalFile);
    addHandler(Access::VIEW_FILE_EDIT, ApiRequest::METHOD_DELETE, {tth}, &ViewFileApi::handleRemoveFile);
    addHandler(Access::VIEW_FILE_VIEW, ApiRequest::METHOD_POST, {tth, literal("read")}, &ViewFileApi::handleSetRead);
    ViewFileManager::getInstance()->addListener(this);
}

ViewFileApi::~ViewFileApi() {
    ViewFileManager::getInstance()->removeListener(this);
}

json ViewFileApi::serializeFile(const ViewFile& file) {
    const bool local = file.isLocalFile();
    return {
        {"id", file.getTTH().toBase32()},
        {"tth", file.getTTH().toBase32()},
        {"text", file.isText()},
        {"read", file.getRead()},
        {"name", file.getFileName()},
        {"download_state", local ? json(nullptr) : Serializer::downloadStateToJson(file)},
        {"type", Serializer::fileTypeToJson(file.getFileName())},
        {"time_opened", file.getTimeCreated()},
        {"content_ready", local || file.isDownloaded()},
        {"mime_type", FileServer::mimeTypeForPath(file.getFileName()).value_or("")},
    };
}

ViewFile::Ptr ViewFileApi::getViewFile(const ApiRequest& request) {
    const auto tth = request.tthParam();
    if (auto file = ViewFileManager::getInstance()->getFile(tth)) {
        return file;
    }
    throw RequestException(404, "File " + tth.toBase32() + " was not found");
}

// ---- Routes ----

int ViewFileApi::handleGetFiles(ApiRequest& request) {
    auto list = json::array();
    for (const auto& file : ViewFileManager::getInstance()->getFiles()) {
        list.push_back(serializeFile(*file));
    }
    request.setResponseData(std::move(list));
    return 200;
}

int ViewFileApi::handleAddFile(ApiRequest& request) {
    const auto& body = request.getRequestBody();
    vesk::ViewedFileAddData data;
    data.tth = RequestDecoder::readTTH(body);
    data.fileName = JsonFields::parseString("name", JsonFields::lookupField("name", body, true), false);
    data.size = readSize(body);
    data.user = RequestDecoder::readRequiredHintedUser(body, false);
    data.isText = readTextFlag(body);
    data.caller = request.getSession().get();

    const DeferredAnswer answer(request.deferResponse());
    postTask([data = std::move(data), answer] {
        answer.answerFailures([&] {
            const auto file = ViewFileManager::getInstance()->addUserFile(data);
            if (!file) {
                answer(400, nullptr, ApiRequest::makeErrorJson(alreadyOpenText));
                return;
            }
            answer(200, serializeFile(*file));
        });
    });
    return 303;
}

int ViewFileApi::handleGetFile(ApiRequest& request) {
    request.setResponseData(serializeFile(*getViewFile(request)));
    return 200;
}

int ViewFileApi::handleAddLocalFile(ApiRequest& request) {
    const auto tth = request.tthParam();
    const auto file = ViewFileManager::getInstance()->addLocalFile(tth, readTextFlag(request.getRequestBody()));
    if (!file) {
        request.setErrorMessage(alreadyOpenText);
        return 400;
    }
    request.setResponseData(serializeFile(*file));
    return 200;
}

int ViewFileApi::handleRemoveFile(ApiRequest& request) {
    ViewFileManager::getInstance()->removeFile(getViewFile(request)->getTTH());
    return 204;
}

int ViewFileApi::handleSetRead(ApiRequest& request) {
    ViewFileManager::getInstance()->setRead(getViewFile(request)->getTTH());
    return 204;
}

// ---- Manager events ----

void ViewFileApi::sendFile(const std::string& event, const ViewFile::Ptr& file) {
    sendIfSubscribed(event, [&file] { return serializeFile(*file); });
}

void ViewFileApi::onViewFileUpdated(const ViewFile::Ptr& file) {
    sendFile("view_file_updated", file);
}

void ViewFileApi::on(vesk::ViewFileManagerListener::FileAdded, const ViewFile::Ptr& file) noexcept {
    sendFile("view_file_added", file);
}

void ViewFileApi::on(vesk::ViewFileManagerListener::FileStateUpdated, const ViewFile::Ptr& file) noexcept {
    sendIfSubscribed("view_file_updated", [&file] {
        return json{{"id", file->getTTH().toBase32()}, {"download_state", Serializer::downloadStateToJson(*file)}};
    });
}

void ViewFileApi::on(vesk::ViewFileManagerListener::FileRemoved, const ViewFile::Ptr& file) noexcept {
    sendFile("view_file_removed", file);
}

void ViewFileApi::on(vesk::ViewFileManagerListener::FileFinished, const ViewFile::Ptr& file) noexcept {
    onViewFileUpdated(file);
    sendFile("view_file_finished", file);
}

void ViewFileApi::on(vesk::ViewFileManagerListener::FileRead, const ViewFile::Ptr& file) noexcept {
    onViewFileUpdated(file);
}

} // namespace webserver
