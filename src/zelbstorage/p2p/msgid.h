// The overlay message ids of the storage service, in its three groups. The
// client sends 21202, 22208, 22209, 21302, 21354, 21355, 21359, 21360 and
// 66666, and handles none: the storage nodes answer them.
#pragma once

#include <cstdint>

// The file service.
namespace zelbstorage::p2p::filecenter {

inline constexpr uint64_t MSGID_store_syncFileChunkBySlice = 21101;
inline constexpr uint64_t MSGID_store_syncFileChunkBySlice_recv = 21102;
inline constexpr uint64_t MSGID_store_downloadFileChunkBySlice = 21103;
inline constexpr uint64_t MSGID_store_downloadFileChunkBySlice_recv = 21104;
inline constexpr uint64_t MSGID_store_downloadFileChunkBySliceFromCache = 21105;
inline constexpr uint64_t MSGID_store_downloadFileChunkBySliceFromCache_recv = 21106;
inline constexpr uint64_t MSGID_store_checkFileChunkExists = 21107;
inline constexpr uint64_t MSGID_store_checkFileChunkExists_recv = 21108;
inline constexpr uint64_t MSGID_store_pullFileChunk = 21112;
inline constexpr uint64_t MSGID_store_finishPullFileChunk = 21113;
inline constexpr uint64_t MSGID_store_updateChunkOnlineNode = 21114;
inline constexpr uint64_t MSGID_ping = 21115;
inline constexpr uint64_t MSGID_ping_recv = 21116;
inline constexpr uint64_t MSGID_store_saveFileInfo = 21200;
inline constexpr uint64_t MSGID_store_saveFileInfo_recv = 21201;
inline constexpr uint64_t MSGID_store_getFileInfo = 21202;
inline constexpr uint64_t MSGID_store_getFileInfo_recv = 21203;
inline constexpr uint64_t MSGID_store_getFileChunkFeatureCode = 21205;
inline constexpr uint64_t MSGID_store_getFileChunkFeatureCode_recv = 21206;
inline constexpr uint64_t MSGID_store_getFileList = 21207;
inline constexpr uint64_t MSGID_store_getFileList_recv = 21208;
inline constexpr uint64_t MSGID_store_checkStorageNode = 21213;
inline constexpr uint64_t MSGID_store_updateStorageNodeTime = 21215;
inline constexpr uint64_t MSGID_store_checkFileIndexNew = 21216;
inline constexpr uint64_t MSGID_store_addFileOwner = 21217;
inline constexpr uint64_t MSGID_store_delFileOwner = 21218;
inline constexpr uint64_t MSGID_store_updateThumbnail = 21219;
inline constexpr uint64_t MSGID_store_getFileOwner = 21220;
inline constexpr uint64_t MSGID_store_getFileOwner_recv = 21221;
inline constexpr uint64_t MSGID_store_updateFileName = 21222;
inline constexpr uint64_t MSGID_store_updateNowChunkOnlineNode = 21233;
inline constexpr uint64_t MSGID_store_getFeatureCode = 21266;
inline constexpr uint64_t MSGID_recv = 21288;
inline constexpr uint64_t MSGID_store_ChangeOwnerPwd = 21289;
inline constexpr uint64_t MSGID_store_queryUsedSpaces = 21297;
inline constexpr uint64_t MSGID_store_queryUsedSpaces_rev = 21298;
inline constexpr uint64_t MSGID_store_spaceFull = 21299;
inline constexpr uint64_t MSGID_store_GetSurplusSpace = 22201;
inline constexpr uint64_t MSGID_store_GetFileUploadMaxSize = 22202;
inline constexpr uint64_t MSGID_store_CheckFileIndexExists = 22203;
inline constexpr uint64_t MSGID_store_QuickSyncChunk = 22204;
inline constexpr uint64_t MSGID_store_BatchCheckChunk = 22205;
inline constexpr uint64_t MSGID_store_UploadFileSizeStatistics = 22206;
inline constexpr uint64_t MSGID_store_delFileOwnerNew = 22207;
inline constexpr uint64_t MSGID_store_saveBackupFileInfo = 22208;
inline constexpr uint64_t MSGID_store_addBackupFileOwner = 22209;
inline constexpr uint64_t MSGID_store_delBackupFileOwner = 22210;
inline constexpr uint64_t MSGID_store_getUploadLimit = 22211;
inline constexpr uint64_t MSGID_store_resetFileOwner = 22212;
inline constexpr uint64_t MSGID_store_getChunkBitMap = 22213;
inline constexpr uint64_t MSGID_store_getChunkInfo = 22214;
inline constexpr uint64_t MSGID_store_getUploadStatus = 22215;
inline constexpr uint64_t MSGID_pingv1 = 211151;
inline constexpr uint64_t MSGID_store_saveFileInfoV1 = 212001;
inline constexpr uint64_t MSGID_store_checkFileOwner = 212171;
inline constexpr uint64_t MSGID_store_addFileOwnerV1 = 212172;

}  // namespace zelbstorage::p2p::filecenter

// The key-value service.
namespace zelbstorage::p2p::kvcenter {

inline constexpr uint64_t MSGID_store_addKvRecord = 21300;
inline constexpr uint64_t MSGID_store_addKvRecord_recv = 21301;
inline constexpr uint64_t MSGID_store_getKvRecord = 21302;
inline constexpr uint64_t MSGID_store_getKvRecord_recv = 21303;
inline constexpr uint64_t MSGID_store_addKvRecordWithAuth = 21304;
inline constexpr uint64_t MSGID_store_getKvRecordSum_recv = 21305;
inline constexpr uint64_t MSGID_store_getKvRecordCount = 21306;
inline constexpr uint64_t MSGID_store_getKvRecordCount_recv = 21307;
inline constexpr uint64_t MSGID_store_getKvRecordExist = 21308;
inline constexpr uint64_t MSGID_store_getKvRecordExist_recv = 21309;
inline constexpr uint64_t MSGID_store_getKVByContentHash = 21314;
inline constexpr uint64_t MSGID_store_getKVByContentHash_recv = 21315;
inline constexpr uint64_t MSGID_store_getPermission = 21316;
inline constexpr uint64_t MSGID_store_getPermission_recv = 21317;
inline constexpr uint64_t MSGID_store_addKvPermissionManager = 21318;
inline constexpr uint64_t MSGID_store_addKvPermissionManager_recv = 21319;
inline constexpr uint64_t MSGID_store_delKvPermissionManager = 21320;
inline constexpr uint64_t MSGID_store_delKvPermissionManager_recv = 21321;
inline constexpr uint64_t MSGID_store_updateKvPermissionAuth = 21322;
inline constexpr uint64_t MSGID_store_updateKvPermissionAuth_recv = 21323;
inline constexpr uint64_t MSGID_store_getKvPermissionAuth = 21324;
inline constexpr uint64_t MSGID_store_getKvPermissionAuth_recv = 21325;
inline constexpr uint64_t MSGID_store_getKvNRecord = 21326;
inline constexpr uint64_t MSGID_store_getKvNRecord_recv = 21327;
inline constexpr uint64_t MSGID_store_getKvNRecordLast = 21328;
inline constexpr uint64_t MSGID_store_getKvNRecordLast_recv = 21329;
inline constexpr uint64_t MSGID_store_subscribeKeyValueBloom = 21330;
inline constexpr uint64_t MSGID_store_subscribeKeyValueBloom_recv = 21331;
inline constexpr uint64_t MSGID_store_downloadFileBySlice = 21332;
inline constexpr uint64_t MSGID_store_downloadFileBySlice_recv = 21333;
inline constexpr uint64_t MSGID_store_delKvRecord = 21334;
inline constexpr uint64_t MSGID_store_delKvRecord_recv = 21335;
inline constexpr uint64_t MSGID_store_updateKvRecord = 21336;
inline constexpr uint64_t MSGID_store_updateKvRecord_recv = 21337;
inline constexpr uint64_t MSGID_store_updateKvPermissionAuthV1 = 21338;
inline constexpr uint64_t MSGID_store_updateKvPermissionAuthV1_recv = 21339;
inline constexpr uint64_t MSGID_store_delFileKvRecord = 21341;
inline constexpr uint64_t MSGID_store_getKvList = 21342;
inline constexpr uint64_t MSGID_store_getKvList_recv = 21343;
inline constexpr uint64_t MSGID_store_getKvRecordZRange = 21344;
inline constexpr uint64_t MSGID_store_getKvRecordZRangeByScore = 21345;
inline constexpr uint64_t MSGID_store_delKvByCategoryRecord = 21346;
inline constexpr uint64_t MSGID_store_getKvRecordZCount = 21347;
inline constexpr uint64_t MSGID_store_getKvRecordZScan = 21348;
inline constexpr uint64_t MSGID_store_setCategorySize = 21349;
inline constexpr uint64_t MSGID_store_getCategorySizeByPer = 21350;
inline constexpr uint64_t MSGID_store_getCategoryCount = 21351;
inline constexpr uint64_t MSGID_store_delUploadFile = 21352;
inline constexpr uint64_t MSGID_store_allFileDir = 21354;
inline constexpr uint64_t MSGID_store_delFileDir = 21355;
inline constexpr uint64_t MSGID_store_fileUploadList = 21356;
inline constexpr uint64_t MSGID_store_getBackupUsedSpace = 21357;
inline constexpr uint64_t MSGID_store_UploadFileSizeStatistics = 21358;
inline constexpr uint64_t MSGID_store_batchAddBackupFileInfo = 21359;
inline constexpr uint64_t MSGID_store_getKvRecordWithAuth = 21360;
inline constexpr uint64_t MSGID_store_getAllBackupUsedSpace = 21361;
inline constexpr uint64_t MSGID_store_forceUpdateOwner = 21362;
inline constexpr uint64_t MSGID_store_getKvRecordSum = 213041;

}  // namespace zelbstorage::p2p::kvcenter

// The node lookup.
namespace zelbstorage::p2p::p2p {

inline constexpr uint64_t MSGID_getNodesByProxy = 66666;
inline constexpr uint64_t MSGID_getNodesInfo = 66667;

}  // namespace zelbstorage::p2p::p2p
