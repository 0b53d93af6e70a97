// The published protocol's gas parameters under their published names. No
// instruction reads them: the machine's charges are its gas setting's.
#pragma once

#include <cstdint>

namespace zelb_chain::evm::vm::params {

// A block's gas limit may move from its parent's by less than this fraction: for a parent limit of
// 4712388 the integer quotient is 4601.
inline constexpr uint64_t GasLimitBoundDivisor = 1024;
inline constexpr uint64_t MinGasLimit = 5000;
inline constexpr uint64_t GenesisGasLimit = 4712388;
inline constexpr uint64_t MaximumExtraDataSize = 32;
inline constexpr uint64_t ExpByteGas = 10;
inline constexpr uint64_t SloadGas = 50;
inline constexpr uint64_t CallValueTransferGas = 9000;
inline constexpr uint64_t CallNewAccountGas = 25000;
inline constexpr uint64_t TxGas = 21000;
// Equals TxGas + CreateGas, 21000 + 32000, so it stands in place of TxGas and is not added to it.
inline constexpr uint64_t TxGasContractCreation = 53000;
inline constexpr uint64_t TxDataZeroGas = 4;
// Divides the quadratic part of the memory cost: w words cost w * MemoryGas + w * w /
// QuadCoeffDiv, so 64 words cost 192 + 8 = 200.
inline constexpr uint64_t QuadCoeffDiv = 512;
inline constexpr uint64_t LogDataGas = 8;
// Gas the callee of a value transfer receives without the caller adding it; it is less than
// CallValueTransferGas, so 6700 of the 9000 is still spent.
inline constexpr uint64_t CallStipend = 2300;
inline constexpr uint64_t Sha3Gas = 30;
// Charged for each started 32-byte word on top of Sha3Gas: 33 bytes count as two words and cost 30
// + 12 = 42.
inline constexpr uint64_t Sha3WordGas = 6;
inline constexpr uint64_t SstoreSetGas = 20000;
inline constexpr uint64_t SstoreResetGas = 5000;
inline constexpr uint64_t SstoreClearGas = 5000;
inline constexpr uint64_t SstoreRefundGas = 15000;
inline constexpr uint64_t NetSstoreNoopGas = 200;
inline constexpr uint64_t NetSstoreInitGas = 20000;
inline constexpr uint64_t NetSstoreCleanGas = 5000;
inline constexpr uint64_t NetSstoreDirtyGas = 200;
inline constexpr uint64_t NetSstoreClearRefund = 15000;
// What restoring a slot's original nonzero value gives back: NetSstoreCleanGas less
// NetSstoreNoopGas, 5000 - 200.
inline constexpr uint64_t NetSstoreResetRefund = 4800;
// The same for a slot that was originally zero: NetSstoreInitGas less NetSstoreNoopGas, 20000 -
// 200.
inline constexpr uint64_t NetSstoreResetClearRefund = 19800;
// The same number as CallStipend: a store is refused when no more gas than this is left, so a
// callee holding only the stipend cannot write.
inline constexpr uint64_t SstoreSentryGasEIP2200 = 2300;
inline constexpr uint64_t SstoreNoopGasEIP2200 = 800;
inline constexpr uint64_t SstoreDirtyGasEIP2200 = 800;
inline constexpr uint64_t SstoreInitGasEIP2200 = 20000;
// Derived as SstoreInitGasEIP2200 less SstoreNoopGasEIP2200, 20000 - 800; changing either one
// means changing this too.
inline constexpr uint64_t SstoreInitRefundEIP2200 = 19200;
inline constexpr uint64_t SstoreCleanGasEIP2200 = 5000;
// Derived in the same way from the clean charge: 5000 - 800.
inline constexpr uint64_t SstoreCleanRefundEIP2200 = 4200;
inline constexpr uint64_t SstoreClearRefundEIP2200 = 15000;
inline constexpr uint64_t JumpdestGas = 1;
inline constexpr uint64_t EpochDuration = 30000;
inline constexpr uint64_t CreateDataGas = 200;
// Counts nested calls, while StackLimit counts words in one frame; the two are equal but
// independent.
inline constexpr uint64_t CallCreateDepth = 1024;
inline constexpr uint64_t ExpGas = 10;
inline constexpr uint64_t LogGas = 375;
inline constexpr uint64_t CopyGas = 3;
inline constexpr uint64_t StackLimit = 1024;
inline constexpr uint64_t TierStepGas = 0;
inline constexpr uint64_t LogTopicGas = 375;
inline constexpr uint64_t CreateGas = 32000;
inline constexpr uint64_t Create2Gas = 32000;
inline constexpr uint64_t SelfdestructRefundGas = 24000;
inline constexpr uint64_t MemoryGas = 3;
inline constexpr uint64_t TxDataNonZeroGasFrontier = 68;
// Replaces the Frontier price and is not added to it: 100 nonzero bytes cost 1600 here and 6800
// there.
inline constexpr uint64_t TxDataNonZeroGasEIP2028 = 16;
inline constexpr uint64_t CallGasFrontier = 40;
inline constexpr uint64_t CallGasEIP150 = 700;
inline constexpr uint64_t BalanceGasFrontier = 20;
inline constexpr uint64_t BalanceGasEIP150 = 400;
inline constexpr uint64_t BalanceGasEIP1884 = 700;
inline constexpr uint64_t ExtcodeSizeGasFrontier = 20;
inline constexpr uint64_t ExtcodeSizeGasEIP150 = 700;
inline constexpr uint64_t SloadGasFrontier = 50;
inline constexpr uint64_t SloadGasEIP150 = 200;
inline constexpr uint64_t SloadGasEIP1884 = 800;
inline constexpr uint64_t SloadGasEIP2200 = 800;
inline constexpr uint64_t ExtcodeHashGasConstantinople = 400;
inline constexpr uint64_t ExtcodeHashGasEIP1884 = 700;
inline constexpr uint64_t SelfdestructGasEIP150 = 5000;
inline constexpr uint64_t ExpByteFrontier = 10;
// Per byte of the exponent, on top of ExpGas: an exponent of 256 takes two bytes and costs 10 + 2
// * 50 = 110.
inline constexpr uint64_t ExpByteEIP158 = 50;
inline constexpr uint64_t ExtcodeCopyBaseFrontier = 20;
inline constexpr uint64_t ExtcodeCopyBaseEIP150 = 700;
inline constexpr uint64_t CreateBySelfdestructGas = 25000;
// In bytes, 24 * 1024. At CreateDataGas for each byte, storing code of this size costs 4915200.
inline constexpr uint64_t MaxCodeSize = 24576;
inline constexpr uint64_t EcrecoverGas = 3000;
inline constexpr uint64_t Sha256BaseGas = 60;
// Per started 32-byte word on top of the base: 64 bytes cost 60 + 2 * 12 = 84.
inline constexpr uint64_t Sha256PerWordGas = 12;
inline constexpr uint64_t Ripemd160BaseGas = 600;
inline constexpr uint64_t Ripemd160PerWordGas = 120;
inline constexpr uint64_t IdentityBaseGas = 15;
inline constexpr uint64_t IdentityPerWordGas = 3;
inline constexpr uint64_t ModExpQuadCoeffDiv = 20;
inline constexpr uint64_t Bn256AddGasByzantium = 500;
inline constexpr uint64_t Bn256AddGasIstanbul = 150;
inline constexpr uint64_t Bn256ScalarMulGasByzantium = 40000;
inline constexpr uint64_t Bn256ScalarMulGasIstanbul = 6000;
inline constexpr uint64_t Bn256PairingBaseGasByzantium = 100000;
inline constexpr uint64_t Bn256PairingBaseGasIstanbul = 45000;
// Added to the base of the same fork, never mixed: two pairs cost 100000 + 160000 = 260000 at
// Byzantium and 45000 + 68000 = 113000 at Istanbul.
inline constexpr uint64_t Bn256PairingPerPointGasByzantium = 80000;
inline constexpr uint64_t Bn256PairingPerPointGasIstanbul = 34000;
inline constexpr uint64_t Bls12381G1AddGas = 600;
inline constexpr uint64_t Bls12381G1MulGas = 12000;
inline constexpr uint64_t Bls12381G2AddGas = 4500;
inline constexpr uint64_t Bls12381G2MulGas = 55000;
inline constexpr uint64_t Bls12381PairingBaseGas = 115000;
inline constexpr uint64_t Bls12381PairingPerPairGas = 23000;
inline constexpr uint64_t Bls12381MapG1Gas = 5500;
inline constexpr uint64_t Bls12381MapG2Gas = 110000;

// Held as arbitrary-precision values by the published table; they fit here.
inline constexpr uint64_t DifficultyBoundDivisor = 2048;
// Equal to the minimum, so the chain starts on the floor; one adjustment step at this value is
// 131072 / 2048 = 64.
inline constexpr uint64_t GenesisDifficulty = 131072;
inline constexpr uint64_t MinimumDifficulty = 131072;
// In seconds: under the Frontier rule a block that follows its parent sooner than this raises the
// difficulty.
inline constexpr uint64_t DurationLimit = 13;

}  // namespace zelb_chain::evm::vm::params
