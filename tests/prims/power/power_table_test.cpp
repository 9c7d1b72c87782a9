// The kernel table's layout and sharing, and the telling rows of the constant
// tables (the generator's own recomputation runs as a separate test).
#include <gtest/gtest.h>

#include <algorithm>

#include "power_test_util.h"
#include "prims/power/power_tables.h"

using namespace power_test;

namespace {

// Compares the kernel table by function address and spot-checks the constant tables by value.
// Indices 0 to 71 and those from 78 on are blocks of 24 slots, while 72 to 77 are the dispatch
// entries. Entry turns an index into a slot, reads the pointer member that fits the slot's
// signature and casts it to one common type, so that kernels of different signatures can be
// compared. Slot does the same for a build and a slot number, and the sharing test rests on it.
const void* Entry(int32_t index) {
    const PrimPowKernelEntry& e = PrimPowKernelTable[index];
    const int32_t slot = index < 72 ? index % 24 : index < 78 ? -1 : (index - 78) % 24;
    if (slot == -1 || primPowSlotTakesExponent(slot)) return reinterpret_cast<const void*>(e.withExponent);
    return reinterpret_cast<const void*>(e.unary);
}
// The start of a block is looked up because the six dispatch entries interrupt the blocks: one
// begins at 78, which is no multiple of 24.
const void* Slot(int build, int32_t slot) { return Entry(kPrimPowBlockBase[build] + slot); }

TEST(PowerTable, DispatchEntriesAreTheStubAndTheVariantsInBuildOrder) {
    const PrimPowConstKernelFn expected[6] = {primVecPowConst32f_stub, primVecPowConst32f_ssse3,
                                              primVecPowConst32f_sse4, primVecPowConst32f_avx,
                                              primVecPowConst32f_avx2, primVecPowConst32f_avx512};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(PrimPowKernelTable[72 + i].withExponent, expected[i]) << "entry " << 72 + i;
    // The variant index is one behind the position in the array: -1 is the stub at entry 72 and 4
    // the AVX-512 variant at entry 77.
    for (int index = -1; index < 5; ++index) EXPECT_EQ(primPowDispatchVariant(index), expected[index + 1]);
}

TEST(PowerTable, NoEntryIsNull) {
    // Going through Entry checks the member that a caller of that slot would use, dispatch entries
    // included.
    for (int32_t index = 0; index < kPrimPowTableEntries; ++index) EXPECT_NE(Entry(index), nullptr) << index;
}

TEST(PowerTable, SharedKernels) {
    // The SSSE3 block holds the SSE4 kernels except in its own slots; its slot
    // 14 is the SSE4 block's slot 12.
    for (int32_t slot = 0; slot < 24; ++slot) {
        // These slots differ between the two blocks. In the others both blocks hold the same
        // function, so a change to an SSE4 kernel there also changes the SSSE3 build.
        if (slot == 4 || slot == 9 || slot == 10 || slot == 11 || slot == 19 || slot == 21) {
            if (Slot(kPrimTargetSsse3, slot)) {
                EXPECT_NE(Slot(kPrimTargetSsse3, slot), Slot(kPrimTargetSse4, slot)) << slot;
            }
            continue;
        }
        const int32_t from = slot == 14 ? 12 : slot;
        EXPECT_EQ(Slot(kPrimTargetSsse3, slot), Slot(kPrimTargetSse4, from)) << "slot " << slot;
    }
    // The AVX2 block uses one kernel for slots 6 and 8, and the AVX-512 block one for slots 3 and
    // 4. Giving either slot its own kernel means changing this test.
    EXPECT_EQ(Slot(kPrimTargetAvx2, 6), Slot(kPrimTargetAvx2, 8));
    EXPECT_EQ(Slot(kPrimTargetAvx512, 3), Slot(kPrimTargetAvx512, 4));
    // Elsewhere each slot of a block has a kernel of its own.
    EXPECT_NE(Slot(kPrimTargetSse4, 6), Slot(kPrimTargetSse4, 8));
    EXPECT_NE(Slot(kPrimTargetAvx, 6), Slot(kPrimTargetAvx, 8));
}

TEST(PowerTable, TellingRowsOfTheConstantTables) {
    // The doubles can be compared with == because the literals are short binary fractions;
    // 0.70703125, for one, is 181/256.
    EXPECT_EQ(PrimSqrtSeedTable[0], 1.0);
    EXPECT_EQ(PrimSqrtSeedTable[256], 0.70703125);
    EXPECT_EQ(PrimSqrtSeedTable[511], 0.50048828125);
    EXPECT_EQ(PrimSqrtSeedTable[512], 1.0);
    EXPECT_EQ(PrimSqrtSeedTable[513], 2.0);

    EXPECT_EQ(PrimMinusHalfSeedTable[0], 1.0);
    EXPECT_EQ(PrimMinusHalfSeedTable[1], 0.9847412109375);
    EXPECT_EQ(PrimMinusHalfSeedTable[32], 0.7071533203125);
    EXPECT_EQ(PrimMinusHalfSeedTable[63], 0.50390625);
    EXPECT_EQ(PrimMinusHalfSeedTable[64], 0.5);

    const PrimThreeHalvesInterval& t = PrimThreeHalvesIntervalTable;
    // r[k] is -1/c for the centre c of the k-th of 32 intervals of [1, 2): -64/65 at k = 0 and
    // -64/127 at k = 31. The heads are c^(3/2), with c doubled in the second half, so entry 63 is
    // 3.96875^(3/2), about 7.906.
    EXPECT_EQ(Bits(t.r[0]), 0xBF7C0FC1u);
    EXPECT_EQ(Bits(t.r[31]), 0xBF010204u);
    EXPECT_EQ(Bits(t.headTail[0][0]), 0x3F8302FEu);
    EXPECT_EQ(Bits(t.headTail[0][1]), 0x30BE8377u);
    EXPECT_EQ(Bits(t.headTail[63][0]), 0x40FD0181u);
    EXPECT_EQ(Bits(t.headTail[63][1]), 0xB47F3F3Fu);

    // Columns a and b add up to -ln(c). In row 64, c is 0.5 and 0.693115 + 0.0000319 gives ln 2.
    const struct {
        int row;
        uint32_t a, b, c;
    } ln[] = {{0, 0x00000000u, 0x00000000u, 0x3F800000u},
              {1, 0x3C810000u, 0x35ACB127u, 0x3F7C0000u},
              {2, 0x3D020000u, 0x372EC4F4u, 0x3F780000u},
              {64, 0x3F317000u, 0x3805FDF4u, 0x3F000000u}};
    for (const auto& row : ln) {
        EXPECT_EQ(Bits(PrimPowLnTable[row.row][0]), row.a) << row.row;
        EXPECT_EQ(Bits(PrimPowLnTable[row.row][1]), row.b) << row.row;
        EXPECT_EQ(Bits(PrimPowLnTable[row.row][2]), row.c) << row.row;
    }

    EXPECT_EQ(PrimPowLog2Stage1Table[1][0], 0.969696044921875);
    EXPECT_EQ(PrimPowLog2Stage1Table[32][0], 0.5);
    EXPECT_EQ(PrimPowLog2Stage1Table[32][1], 0.0);
    EXPECT_EQ(PrimPowLog2Stage2Table[1][0], 0.998046875);
    EXPECT_EQ(PrimPowLog2Stage2Table[31][0], 1.0009765625);
    EXPECT_EQ(PrimPowLog2Stage3Table[1][0], 1.4426507949829102);
    EXPECT_EQ(PrimPowLog2Stage3Table[61][0], 1.4441714286804199);
    EXPECT_EQ(PrimPowLog2Stage3Table[127][0], 1.4427168369293213);
    // This is log2(e), about 1.442695, with the low 30 bits of the double cleared.
    EXPECT_EQ(Bits(PrimPowLog2Stage3Table[0][0]), 0x3FF7154740000000ull);
    EXPECT_EQ(PrimPowExp2Table[0][0], 1.0);
    EXPECT_EQ(PrimPowExp2Table[0][1], 0.0);
    EXPECT_EQ(Bits(PrimPowExp2Table[64][0]), 0x3FF6A09E667F3BCDull);  // sqrt 2
}

TEST(PowerTable, TellingRowsOfTheRootTables) {
    const PrimRootInterval& cube = PrimOneThirdIntervalTable;
    EXPECT_EQ(Bits(cube.r[0]), 0xBF7C0FC1u);
    EXPECT_EQ(Bits(cube.r[1]), 0xBF74898Du);
    EXPECT_EQ(Bits(cube.r[31]), 0xBF010204u);
    // Entry 32 * j + k is the cube root of 2^j * c, with c the centre of interval k. Entry 0 is
    // the root of 65/64, entry 64 that of 4 * 65/64, and entry 95 that of 7.9375, about 1.99478.
    const struct {
        int i;
        uint32_t root;
    } roots[] = {{0, 0x3F80A9C9u},  {1, 0x3F81F833u},  {31, 0x3FA0D94Cu}, {32, 0x3FA21B02u},
                 {63, 0x3FCAA825u}, {64, 0x3FCC3D79u}, {95, 0x3FFF54E3u}};
    for (const auto& row : roots) {
        EXPECT_EQ(Bits(cube.root[row.i]), row.root) << row.i;
        EXPECT_EQ(Bits(cube.pair[row.i][0]), row.root) << row.i;  // the head is the truncated root
    }
    // The heads are cut off and not rounded, so these tails are positive and smaller than one unit
    // of their head.
    EXPECT_EQ(Bits(cube.pair[0][1]), 0x32075326u);
    EXPECT_EQ(Bits(cube.pair[1][1]), 0x33B8D172u);
    EXPECT_EQ(Bits(cube.pair[95][1]), 0x31F23E6Au);

    EXPECT_EQ(Bits(PrimMinusOneThirdIntervalTable.r[0]), 0xBF7C0FC1u);
    EXPECT_EQ(Bits(PrimMinusOneThirdIntervalTable.root[0]), 0x3F7EAE2Du);
    // Entry 32 lies near 2^(-1/3), about 0.7937, and entry 96 is 8^(-1/3), exactly 0.5.
    EXPECT_EQ(PrimMinusOneThirdSeedTable[0], 1.0);
    EXPECT_EQ(PrimMinusOneThirdSeedTable[1], 0.98828125);
    EXPECT_EQ(PrimMinusOneThirdSeedTable[32], 0.79296875);
    EXPECT_EQ(PrimMinusOneThirdSeedTable[96], 0.5);

    // This table is positive, and its first row ends in C0 where the interval tables have C1, so
    // it is not their r with the sign removed.
    EXPECT_EQ(Bits(PrimTwoThirdsScalarTable[0]), 0x3F7C0FC0u);
    EXPECT_EQ(Bits(PrimTwoThirdsScalarTable[1]), 0x3F74898Du);
    // The tails have both signs here, unlike those of the cube root table, so a head may lie above
    // or below the exact value.
    const struct {
        int i;
        uint32_t hi, lo;
    } pairs[] = {{0, 0x3F815473u, 0x33300297u},  {1, 0x3F83F82Au, 0xB36DF18Au},  {31, 0x3FCA20B0u, 0xB2092168u},
                 {32, 0x3FCD4C64u, 0xB33427D4u}, {63, 0x40206DC9u, 0x32A8B563u}, {64, 0x4022F209u, 0xB3B2D1D4u},
                 {95, 0x407EAA38u, 0x33FBE9B2u}};
    for (const auto& row : pairs) {
        EXPECT_EQ(Bits(PrimTwoThirdsIntervalTable.pair[row.i][0]), row.hi) << row.i;
        EXPECT_EQ(Bits(PrimTwoThirdsIntervalTable.pair[row.i][1]), row.lo) << row.i;
    }
    EXPECT_EQ(Bits(PrimTwoThirdsExpTable[2]), 0x40214518u);

    // Register tables of the AVX-512 roots.
    EXPECT_EQ(Bits(PrimCbrtRecipRootTable.hi[0]), 0x3FA14518u);
    // Head and tail i stand for the cube root of 32 / (16 + i): 2^(1/3) at 0, about 1.23472 for
    // 32/17 at 1, and exactly 1 with no tail at 16.
    EXPECT_EQ(Bits(PrimCbrtRecipRootTable.lo[0]), 0xB2CE51AFu);
    EXPECT_EQ(Bits(PrimCbrtRecipRootTable.hi[1]), 0x3F9E0B2Bu);
    EXPECT_EQ(Bits(PrimCbrtRecipRootTable.lo[1]), 0x32A01A41u);
    EXPECT_EQ(Bits(PrimCbrtRecipRootTable.hi[15]), 0x3F815C9Fu);
    EXPECT_EQ(Bits(PrimCbrtRecipRootTable.lo[15]), 0x32D6123Eu);
    EXPECT_EQ(PrimCbrtRecipRootTable.hi[16], 1.0f);
    EXPECT_EQ(PrimCbrtRecipRootTable.lo[16], 0.0f);
    EXPECT_EQ(Bits(PrimCbrtExpRootTable.hi[2]), 0x3FCB2FF5u);
    EXPECT_EQ(Bits(PrimCbrtExpRootTable.lo[2]), 0x32A7ADC8u);
    // These are (32 / (16 + i))^(2/3), falling from 2^(2/3) to 1. Sixteen steps need 17 entries
    // because both ends are stored.
    const uint32_t twoThirds[17] = {0x3FCB2FF5u, 0x3FC32394u, 0x3FBBD7CDu, 0x3FB5315Au, 0x3FAF19FEu, 0x3FA97F68u,
                                    0x3FA45259u, 0x3F9F8606u, 0x3F9B0F9Bu, 0x3F96E5DFu, 0x3F9300E6u, 0x3F8F59DCu,
                                    0x3F8BEAD1u, 0x3F88AE97u, 0x3F85A0A3u, 0x3F82BCF4u, 0x3F800000u};
    for (int i = 0; i < 17; ++i) EXPECT_EQ(Bits(PrimTwoThirdsRecipRootTable.hi[i]), twoThirds[i]) << i;
    // The heads here are the inverses of the cube roots above, (16 + i) / 32 to the power 1/3, so
    // they rise from 2^(-1/3) towards 1.
    EXPECT_EQ(Bits(PrimRecipCbrtMantRootTable.hi[0]), 0x3F4B2FF5u);
    EXPECT_EQ(Bits(PrimRecipCbrtMantRootTable.hi[15]), 0x3F7D4E19u);
    // 2^(-1/3) is half of 2^(2/3), so this tail is PrimCbrtExpRootTable.lo[2] with the exponent
    // one lower. In the same way lo[2] is half of PrimCbrtRecipRootTable.lo[0].
    EXPECT_EQ(Bits(PrimRecipCbrtExpRootTable.lo[1]), 0x3227ADC8u);
    EXPECT_EQ(Bits(PrimRecipCbrtExpRootTable.lo[2]), 0xB24E51AFu);
}

}  // namespace
