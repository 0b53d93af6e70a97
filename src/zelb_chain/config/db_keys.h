// The two-byte prefixes of the chain stores' record families: which store
// holds each and whether it is made of plain or hash records. Constants; safe
// from any thread.
#pragma once

#include <span>
#include <string_view>

namespace zelb_chain::config {

// The explicit length is needed: built from the literal alone, a view would stop at the leading
// zero byte and be empty. Families whose first byte is 0 are in the main store. A prefix must stay
// as it is once records are written under it, since a lookup under a new value no longer finds
// them.
inline constexpr std::string_view DBKEY_BlockHead{"\x00\x01", 2};
inline constexpr std::string_view DBKEY_Block_tx{"\x00\x02", 2};
inline constexpr std::string_view Block_Highest{"\x00\x03", 2};
inline constexpr std::string_view BlockHeight{"\x00\x04", 2};
inline constexpr std::string_view DB_PRE_Tx_Not_Import{"\x00\x05", 2};
inline constexpr std::string_view EFFECTIVE_contract_count{"\x00\x06", 2};
inline constexpr std::string_view DBKEY_contract_source{"\x00\x07", 2};
// Listed as Kind::Hash, while the family right after it is Kind::Plain: neighbours in number need
// not share a kind.
inline constexpr std::string_view DBKEY_BLOCK_EVENT{"\x00\x08", 2};
inline constexpr std::string_view DBKEY_TxCONTRACT_GASUSED{"\x00\x09", 2};
inline constexpr std::string_view DBKEY_SPECIAL_CONTRACT{"\x00\x0a", 2};
// The numbers jump from 0x0a to 0x0e. The gap does no harm, as families are told apart by value
// and not by position.
inline constexpr std::string_view DBKEY_ERC20_CONTRACT{"\x00\x0e", 2};
inline constexpr std::string_view DBKEY_contract_abi{"\x00\x0f", 2};
inline constexpr std::string_view DBKEY_contract_bin{"\x00\x10", 2};
inline constexpr std::string_view DBKEY_blockhead_bloom{"\x00\x11", 2};
inline constexpr std::string_view DBKEY_tx_bloom{"\x00\x12", 2};
inline constexpr std::string_view DBKEY_ERC721_CONTRACT{"\x00\x13", 2};
inline constexpr std::string_view DBKEY_ERC1155_CONTRACT{"\x00\x14", 2};
inline constexpr std::string_view DBKEY_INTERNAL_TX{"\x00\x15", 2};
// Present while the stores wait for a rebuild below a fork that lies under
// the saved snapshot: the fork's height, 8 bytes little-endian.
inline constexpr std::string_view DBKEY_rebuild_below_fork{"\x00\x16", 2};
// From here the first byte is 1. Most of these families are in the state store, but the byte does
// not decide it: some are in the main store and the snapshot height is in both, so take the store
// from kRecordFamilies. Inside this namespace the bare identifier Name means this prefix.
inline constexpr std::string_view Name{"\x01\x02", 2};
inline constexpr std::string_view LEVELDB_Head_history_balance{"\x01\x03", 2};
inline constexpr std::string_view WitnessAddr{"\x01\x05", 2};
inline constexpr std::string_view TokenInfo{"\x01\x07", 2};
// Kind::Plain, although the identifier ends in hash.
inline constexpr std::string_view DB_community_addr_hash{"\x01\x0a", 2};
inline constexpr std::string_view DBKEY_tx_blockhash{"\x01\x0b", 2};
// A family of its own beside DBKEY_addr_value_big (0x01 0x22): the prefixes differ in the second
// byte, so a lookup under one does not see records of the other.
inline constexpr std::string_view DBKEY_addr_value{"\x01\x0c", 2};
inline constexpr std::string_view DBKEY_community_reward{"\x01\x0d", 2};
inline constexpr std::string_view DBKEY_community_addr{"\x01\x0e", 2};
inline constexpr std::string_view DBKEY_vote_addr{"\x01\x0f", 2};
inline constexpr std::string_view DBKEY_deposit_witness_addr{"\x01\x10", 2};
inline constexpr std::string_view DBKEY_deposit_light_addr{"\x01\x11", 2};
inline constexpr std::string_view DBKEY_deposit_community_addr{"\x01\x12", 2};
inline constexpr std::string_view DBKEY_deposit_light_vote_value{"\x01\x13", 2};
inline constexpr std::string_view DBKEY_addr_nonce{"\x01\x14", 2};
// In the state store, while DBKEY_token_addr_frozen_value is in the main store, so a batch of one
// store cannot hold a change to both.
inline constexpr std::string_view DBKEY_token_addr_value{"\x01\x15", 2};
inline constexpr std::string_view DBKEY_CONTRACT_OBJECT{"\x01\x16", 2};
// Kind::Hash, unlike Address_history_custom_tx, which is listed as plain despite the similar
// identifier.
inline constexpr std::string_view Address_history_tx{"\x01\x17", 2};
inline constexpr std::string_view Miner_history_tx{"\x01\x18", 2};
// Held by the state store alone, while the height under the next prefix is kept in both.
inline constexpr std::string_view DBKEY_snapshot{"\x01\x1b", 2};
// The one family marked Store::Both. Code that picks families by store has to count Both as a
// match for Main and for State, or it misses this record.
inline constexpr std::string_view DBKEY_snapshot_height{"\x01\x1c", 2};
// The main store's batch of a snapshot save, written with the state store's
// batch and dropped once the main store holds it: the snapshot height (u64
// LE), then the batch in the store's serialized form.
inline constexpr std::string_view DBKEY_snapshot_main_batch{"\x01\x1d", 2};
inline constexpr std::string_view DBKEY_addr_frozen_value{"\x01\x21", 2};
inline constexpr std::string_view DBKEY_addr_value_big{"\x01\x22", 2};
inline constexpr std::string_view DBKEY_hash_key_block_height{"\x01\x23", 2};
// Kind::Plain despite hash_key in the identifier; the families on either side of it, 0x23 and
// 0x26, are Kind::Hash.
inline constexpr std::string_view DBKEY_hash_key_nft_owner{"\x01\x25", 2};
inline constexpr std::string_view DBKEY_hash_key_addr_nft{"\x01\x26", 2};
inline constexpr std::string_view Address_history_custom_tx{"\x01\x2c", 2};
// In the main store although the first byte is 1; the same holds for DBKEY_token_order.
inline constexpr std::string_view DBKEY_token_addr_frozen_value{"\x01\x2d", 2};
inline constexpr std::string_view DBKEY_token_order{"\x01\x2f", 2};
inline constexpr std::string_view DBKEY_swap_tx{"\x01\x30", 2};
// Kind::Hash, where DBKEY_swap_tx just before it is plain; both are in the state store.
inline constexpr std::string_view DBKEY_swap_tx_pool{"\x01\x31", 2};
inline constexpr std::string_view DBKEY_address_tx_bind{"\x01\x32", 2};
inline constexpr std::string_view DBKEY_address_tx_frozen{"\x01\x33", 2};
// This family and the two after it are in the main store, between neighbours of the state store:
// 0x33 is state, 0x34 to 0x36 main, 0x37 state again. A scan over this range in one store
// therefore meets only part of the families.
inline constexpr std::string_view DBKEY_multsign_set{"\x01\x34", 2};
inline constexpr std::string_view DBKEY_multsign_request_tx{"\x01\x35", 2};
inline constexpr std::string_view DBKEY_address_free_gas_deposit{"\x01\x36", 2};
// A counted input signature: its identity (its transaction's lock height,
// 8 bytes big-endian, first), no value.
inline constexpr std::string_view DBKEY_sign_counted{"\x01\x37", 2};

// The store holding a family: main (blocks, contracts, orders), state
// (balances and the rest), or both (the snapshot height of a save).
enum class Store { Main, State, Both };
// Independent of Store: plain and hash families occur in the main store and in the state store
// alike.
enum class Kind { Plain, Hash };

// One row of the table below. The constants above carry just the two bytes, so the row is what
// ties a prefix to its store and kind; a new prefix needs its row too, placed in prefix order.
struct RecordFamily {
  // Two bytes and unique within the table; a shared prefix would mix the records of two families
  // held in one store.
  std::string_view prefix;
  // The constant's identifier spelled as text, so a rename has to change both.
  std::string_view name;
  Store store;
  Kind kind;
};

// Every family, in prefix order. The binding set of an address has no
// prefix: it is the hash record named by the address bytes, in the state store.
inline constexpr RecordFamily kRecordFamilies[] = {
    {DBKEY_BlockHead, "DBKEY_BlockHead", Store::Main, Kind::Plain},
    {DBKEY_Block_tx, "DBKEY_Block_tx", Store::Main, Kind::Plain},
    {Block_Highest, "Block_Highest", Store::Main, Kind::Plain},
    {BlockHeight, "BlockHeight", Store::Main, Kind::Plain},
    {DB_PRE_Tx_Not_Import, "DB_PRE_Tx_Not_Import", Store::Main, Kind::Plain},
    {EFFECTIVE_contract_count, "EFFECTIVE_contract_count", Store::Main, Kind::Plain},
    {DBKEY_contract_source, "DBKEY_contract_source", Store::Main, Kind::Plain},
    {DBKEY_BLOCK_EVENT, "DBKEY_BLOCK_EVENT", Store::Main, Kind::Hash},
    {DBKEY_TxCONTRACT_GASUSED, "DBKEY_TxCONTRACT_GASUSED", Store::Main, Kind::Plain},
    {DBKEY_SPECIAL_CONTRACT, "DBKEY_SPECIAL_CONTRACT", Store::Main, Kind::Hash},
    {DBKEY_ERC20_CONTRACT, "DBKEY_ERC20_CONTRACT", Store::Main, Kind::Hash},
    {DBKEY_contract_abi, "DBKEY_contract_abi", Store::Main, Kind::Plain},
    {DBKEY_contract_bin, "DBKEY_contract_bin", Store::Main, Kind::Plain},
    {DBKEY_blockhead_bloom, "DBKEY_blockhead_bloom", Store::Main, Kind::Plain},
    {DBKEY_tx_bloom, "DBKEY_tx_bloom", Store::Main, Kind::Plain},
    {DBKEY_ERC721_CONTRACT, "DBKEY_ERC721_CONTRACT", Store::Main, Kind::Hash},
    {DBKEY_ERC1155_CONTRACT, "DBKEY_ERC1155_CONTRACT", Store::Main, Kind::Hash},
    {DBKEY_INTERNAL_TX, "DBKEY_INTERNAL_TX", Store::Main, Kind::Hash},
    {DBKEY_rebuild_below_fork, "DBKEY_rebuild_below_fork", Store::Main, Kind::Plain},
    {Name, "Name", Store::State, Kind::Plain},
    {LEVELDB_Head_history_balance, "LEVELDB_Head_history_balance", Store::State, Kind::Plain},
    {WitnessAddr, "WitnessAddr", Store::State, Kind::Plain},
    {TokenInfo, "TokenInfo", Store::State, Kind::Plain},
    {DB_community_addr_hash, "DB_community_addr_hash", Store::State, Kind::Plain},
    {DBKEY_tx_blockhash, "DBKEY_tx_blockhash", Store::State, Kind::Plain},
    {DBKEY_addr_value, "DBKEY_addr_value", Store::State, Kind::Plain},
    {DBKEY_community_reward, "DBKEY_community_reward", Store::State, Kind::Plain},
    {DBKEY_community_addr, "DBKEY_community_addr", Store::State, Kind::Plain},
    {DBKEY_vote_addr, "DBKEY_vote_addr", Store::State, Kind::Plain},
    {DBKEY_deposit_witness_addr, "DBKEY_deposit_witness_addr", Store::State, Kind::Plain},
    {DBKEY_deposit_light_addr, "DBKEY_deposit_light_addr", Store::State, Kind::Plain},
    {DBKEY_deposit_community_addr, "DBKEY_deposit_community_addr", Store::State, Kind::Plain},
    {DBKEY_deposit_light_vote_value, "DBKEY_deposit_light_vote_value", Store::State, Kind::Plain},
    {DBKEY_addr_nonce, "DBKEY_addr_nonce", Store::State, Kind::Plain},
    {DBKEY_token_addr_value, "DBKEY_token_addr_value", Store::State, Kind::Plain},
    {DBKEY_CONTRACT_OBJECT, "DBKEY_CONTRACT_OBJECT", Store::State, Kind::Plain},
    {Address_history_tx, "Address_history_tx", Store::State, Kind::Hash},
    {Miner_history_tx, "Miner_history_tx", Store::State, Kind::Hash},
    {DBKEY_snapshot, "DBKEY_snapshot", Store::State, Kind::Plain},
    {DBKEY_snapshot_height, "DBKEY_snapshot_height", Store::Both, Kind::Plain},
    {DBKEY_snapshot_main_batch, "DBKEY_snapshot_main_batch", Store::State, Kind::Plain},
    {DBKEY_addr_frozen_value, "DBKEY_addr_frozen_value", Store::State, Kind::Plain},
    {DBKEY_addr_value_big, "DBKEY_addr_value_big", Store::State, Kind::Plain},
    {DBKEY_hash_key_block_height, "DBKEY_hash_key_block_height", Store::State, Kind::Hash},
    {DBKEY_hash_key_nft_owner, "DBKEY_hash_key_nft_owner", Store::State, Kind::Plain},
    {DBKEY_hash_key_addr_nft, "DBKEY_hash_key_addr_nft", Store::State, Kind::Hash},
    {Address_history_custom_tx, "Address_history_custom_tx", Store::State, Kind::Plain},
    {DBKEY_token_addr_frozen_value, "DBKEY_token_addr_frozen_value", Store::Main, Kind::Plain},
    {DBKEY_token_order, "DBKEY_token_order", Store::Main, Kind::Plain},
    {DBKEY_swap_tx, "DBKEY_swap_tx", Store::State, Kind::Plain},
    {DBKEY_swap_tx_pool, "DBKEY_swap_tx_pool", Store::State, Kind::Hash},
    {DBKEY_address_tx_bind, "DBKEY_address_tx_bind", Store::State, Kind::Plain},
    {DBKEY_address_tx_frozen, "DBKEY_address_tx_frozen", Store::State, Kind::Plain},
    {DBKEY_multsign_set, "DBKEY_multsign_set", Store::Main, Kind::Plain},
    {DBKEY_multsign_request_tx, "DBKEY_multsign_request_tx", Store::Main, Kind::Plain},
    {DBKEY_address_free_gas_deposit, "DBKEY_address_free_gas_deposit", Store::Main, Kind::Plain},
    {DBKEY_sign_counted, "DBKEY_sign_counted", Store::State, Kind::Plain},
};

}  // namespace zelb_chain::config
