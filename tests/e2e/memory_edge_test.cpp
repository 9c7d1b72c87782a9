// The full frames of today's bodies, each alone in a memory cgroup at the
// least limit the run lets it in under: an EOS 5DS and an EOS 7D Mark II
// CR2, an EOS R5 and an EOS R6 CR3, at default options (files without lens
// data, ISO 800) and with the lens record and every correction applied (ISO
// 12800), on two stage threads and on one
// (`reduceProcessorUse` on two processors). Let in, each
// converts: a kill there ends the whole run and loses every file after it.
#include "tests/e2e/memory_runs.h"

namespace {

const Fixture kEos5dsLens{"EOS_5DS-lens.CR2",
                          "--format cr2 --body 'EOS 5DS' --iso 12800 --repeat-width 8896 --repeat-height 5920 "
                          "--lens-record " ZANDRITH_LENS_RECORD};
const Fixture kEosR5Lens{"EOS_R5-lens.CR3",
                         "--format cr3 --body 'EOS R5' --iso 12800 --repeat-width 8352 --repeat-height 5586 "
                         "--tile-width 4176 --lens-record " ZANDRITH_LENS_RECORD};
// 20.7 MP, the frame both write.
const Fixture kEos7d2{"EOS_7D_Mark_II.CR2",
                      "--format cr2 --body 'EOS 7D Mark II' --iso 800 --repeat-width 5568 --repeat-height 3708"};
const Fixture kEos7d2Lens{"EOS_7D_Mark_II-lens.CR2",
                          "--format cr2 --body 'EOS 7D Mark II' --iso 12800 --repeat-width 5568 --repeat-height 3708 "
                          "--lens-record " ZANDRITH_LENS_RECORD};
const Fixture kEosR6{"EOS_R6.CR3",
                     "--format cr3 --body 'EOS R6' --iso 800 --repeat-width 5568 --repeat-height 3708 "
                     "--tile-width 2784"};
const Fixture kEosR6Lens{"EOS_R6-lens.CR3",
                         "--format cr3 --body 'EOS R6' --iso 12800 --repeat-width 5568 --repeat-height 3708 "
                         "--tile-width 2784 --lens-record " ZANDRITH_LENS_RECORD};

const EdgeCase kFullFrameEdges[] = {
    {"FiveDs", kEos5ds, false, false, 1218},
    {"FiveDsWithLens", kEos5dsLens, true, false, 1212},
    {"R5", kEosR5, false, false, 1083},
    {"R5WithLens", kEosR5Lens, true, false, 1081},
    {"SevenDMarkTwo", kEos7d2, false, false, 485},
    {"SevenDMarkTwoWithLens", kEos7d2Lens, true, false, 475},
    {"R6", kEosR6, false, false, 485},
    {"R6WithLens", kEosR6Lens, true, false, 484},
    {"FiveDsOneThread", kEos5ds, false, true, 2424},
    {"FiveDsWithLensOneThread", kEos5dsLens, true, true, 2421},
    {"R5OneThread", kEosR5, false, true, 2143},
    {"R5WithLensOneThread", kEosR5Lens, true, true, 2149},
    {"SevenDMarkTwoOneThread", kEos7d2, false, true, 950},
    {"SevenDMarkTwoWithLensOneThread", kEos7d2Lens, true, true, 948},
    {"R6OneThread", kEosR6, false, true, 950},
    {"R6WithLensOneThread", kEosR6Lens, true, true, 948},
};

INSTANTIATE_TEST_SUITE_P(FullFrames, AtTheEdge, ::testing::ValuesIn(kFullFrameEdges),
                         [](const ::testing::TestParamInfo<EdgeCase>& info) { return std::string(info.param.name); });

}  // namespace
