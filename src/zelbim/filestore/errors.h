// The log store's fixed error values, compared by identity, its numbered API
// error table, and two small helpers: a byte count as a short text and the
// ascending sort of sequence lists.
//
// All values are read-only after start-up: safe to read from any thread.
#pragma once

#include "utils/error.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zelbim::filestore {

// `inline` makes each of these names one variable for the whole program, however many files
// include the header, and comparison by identity relies on that. Return these objects themselves:
// an Error built elsewhere with the same text does not compare equal, only SameText matches it.
// Stop and purge return this one as soon as a stop has begun, not just after it has finished.
inline const utils::Error& ErrStoreClosed = ::utils::ErrorConstant("store is closed");
inline const utils::Error& ErrStoreMsgNotFound = ::utils::ErrorConstant("no message found");
inline const utils::Error& ErrStoreEOF = ::utils::ErrorConstant("stream store EOF");
inline const utils::Error& ErrMaxMsgs = ::utils::ErrorConstant("maximum messages exceeded");
inline const utils::Error& ErrMaxBytes = ::utils::ErrorConstant("maximum bytes exceeded");
inline const utils::Error& ErrMaxMsgsPerSubject = ::utils::ErrorConstant("maximum messages per subject exceeded");
inline const utils::Error& ErrStoreSnapshotInProgress = ::utils::ErrorConstant("snapshot in progress");
inline const utils::Error& ErrMsgTooLarge = ::utils::ErrorConstant("message to large");
inline const utils::Error& ErrInvalidSequence = ::utils::ErrorConstant("invalid sequence");
inline const utils::Error& ErrSequenceMismatch = ::utils::ErrorConstant("expected sequence does not match store");
// A subject the per-subject index could not hold (see StoreMsg).
inline const utils::Error& ErrInvalidSubject = ::utils::ErrorConstant("invalid subject");
inline const utils::Error& errNotLastMsg = ::utils::ErrorConstant("remove msg is not last");
inline const utils::Error& errNoCache = ::utils::ErrorConstant("no message cache");
inline const utils::Error& errBadMsg = ::utils::ErrorConstant("malformed or corrupt message");
inline const utils::Error& errDeletedMsg = ::utils::ErrorConstant("deleted message");
inline const utils::Error& errPartialCache = ::utils::ErrorConstant("partial cache");
inline const utils::Error& errNoPending = ::utils::ErrorConstant("message block does not have pending data");
inline const utils::Error& errNotReadable = ::utils::ErrorConstant("storage directory not readable");
// Has two sources. recoverFullState returns it after deleting an index.db that fails its checks.
// _writeFullState returns it when the totals summed over the blocks differ from the store's own;
// the state is then rebuilt from the blocks and no file is written.
inline const utils::Error& errCorruptState = ::utils::ErrorConstant("corrupt state file");
// The full-state file was readable but older than the blocks: the last block's file is gone, its
// last checksum differs, or a block file with a higher number exists. Unlike the corrupt case,
// index.db stays on disk. The recorded sequences stay in the store's state, where
// recoverFromBlocks picks them up.
inline const utils::Error& errPriorState = ::utils::ErrorConstant("prior state file");
inline const utils::Error& errPendingData = ::utils::ErrorConstant("pending data still present");
inline const utils::Error& errNoEncryption = ::utils::ErrorConstant("encryption not enabled");
inline const utils::Error& errBadKeySize = ::utils::ErrorConstant("encryption bad key size");
inline const utils::Error& errUnableToRecoverKeys = ::utils::ErrorConstant("unable to recover keys");
// ensureRawBytesLoaded returns this for a block whose file name is empty, before it asks for a
// size.
inline const utils::Error& errNoMsgBlk = ::utils::ErrorConstant("no message block");
inline const utils::Error& errUnknownCipher = ::utils::ErrorConstant("unknown cipher");
inline const utils::Error& errNoMainKey = ::utils::ErrorConstant("encrypted store encountered with no main key");
inline const utils::Error& errNoBlkData = ::utils::ErrorConstant("message block data missing");
// Refuses an unforced full-state write above 1,000,000 subjects or 1,000,000 deleted messages;
// exactly that many still passes. The dirty count is left as it was, so the write remains due, and
// a forced write skips the limit.
inline const utils::Error& errStateTooBig = ::utils::ErrorConstant("store state too big for optional write");
inline const utils::Error& ErrInvalidVersion = ::utils::ErrorConstant("thw: encoded version not known");
inline const utils::Error& kErrAeadKeySize = ::utils::ErrorConstant("xchacha20poly1305: bad key length");
inline const utils::Error& kErrStreamKeySize = ::utils::ErrorConstant("xchacha20: bad key length");
inline const utils::Error& kErrRandomSource = ::utils::ErrorConstant("system random source failed");
inline const utils::Error& kErrNameRequired = ::utils::ErrorConstant("name required");
inline const utils::Error& kErrNotFileStorage = ::utils::ErrorConstant("FileStore requires file storage type in config");
inline const utils::Error& kErrStoreDirNotDir = ::utils::ErrorConstant("storage directory is not a directory");
inline const utils::Error& kErrStoreDirNotWritable = ::utils::ErrorConstant("storage directory is not writable");
inline const utils::Error& kErrShortBlockRead = ::utils::ErrorConstant("short read of message block file");

using ErrorIdentifier = std::uint16_t;

// An aggregate that the table fills by position, so field order matters. Swapping the two numbers
// would still compile, but the map would then be keyed by values such as 500, which many records
// share.
struct ApiError {
  // HTTP-style status. Several records share one, so it cannot tell errors apart.
  int Code = 0;
  // The identifying number: unique in the table, used as its key, and the one Error() prints.
  std::uint16_t ErrCode = 0;
  std::string Description;

  // "description (code)"
  std::string Error() const;
};

// Compile-time constants, so they are ready before the table is built during start-up. A new error
// needs a constant here, a record in the array with its size raised, and an entry in the test's
// code list. The numbers have gaps: 10008, for one, has no record.
inline constexpr ErrorIdentifier LSClusterNotActiveErr = 10006;
inline constexpr ErrorIdentifier LSClusterNotAssignedErr = 10007;
inline constexpr ErrorIdentifier LSClusterNotLeaderErr = 10009;
inline constexpr ErrorIdentifier LSConsumerNameExistErr = 10013;
inline constexpr ErrorIdentifier LSInsufficientResourcesErr = 10023;
inline constexpr ErrorIdentifier LSMemoryResourcesExceededErr = 10028;
inline constexpr ErrorIdentifier LSStorageResourcesExceededErr = 10047;
inline constexpr ErrorIdentifier LSStreamNameExistErr = 10058;
inline constexpr ErrorIdentifier LSStreamNotFoundErr = 10059;
inline constexpr ErrorIdentifier LSStreamReplicasNotSupportedErr = 10074;
inline constexpr ErrorIdentifier LSNotEnabledErr = 10076;
// Has a record but no named pointer below; get it with ApiErrors().at(LSMessageTTLInvalidErr).
inline constexpr ErrorIdentifier LSMessageTTLInvalidErr = 10165;

// The table; each record's ErrCode equals its key.
const std::map<ErrorIdentifier, const ApiError*>& ApiErrors();

// The table's own records, so callers compare them by address.
extern const ApiError* const ErrLogStreamNotClustered;
// These pointers are filled while errors.cpp initialises, so a static initialiser in another file
// may still read null. Calling ApiErrors() there works, because the table is built on demand.
extern const ApiError* const ErrLogStreamNotAssigned;
extern const ApiError* const ErrLogStreamNotLeader;
extern const ApiError* const ErrLogStreamConsumerAlreadyUsed;
// A record of its own with status 503; the memory and storage errors below carry 500, and a
// comparison with one does not match the others.
extern const ApiError* const ErrLogStreamResourcesExceeded;
extern const ApiError* const ErrMemoryResourcesExceeded;
extern const ApiError* const ErrStorageResourcesExceeded;
extern const ApiError* const ErrLogStreamStreamAlreadyUsed;
extern const ApiError* const ErrLogStreamStreamNotFound;
extern const ApiError* const ErrReplicasNotSupported;
extern const ApiError* const ErrLogStreamNotEnabled;

// 512 -> "512 B", 1536 -> "1.50 KB", 8 MiB -> "8.00 MB".
std::string friendlyBytes(std::int64_t n);

// Ascending, unsigned.
void SortSeqs(std::vector<std::uint64_t>& v);

}  // namespace zelbim::filestore
