// The best an extraction that decodes on one thread and writes on another could do over
// this data on this machine. Decodes the entry stream alone, then writes its files as
// floor_write does, timing the system calls alone; every step's cost is charged to its
// 128 KiB piece of the stream. The two costs are then played through an ideal pipeline: a
// piece is decoded once the one before it is decoded and a slot is free (the launcher's
// parent has RING_BUFFER_COUNT buffers of 128 KiB), and written once the one before it is
// written and it is decoded, with nothing else slowing either thread.
// Stretches that decode faster than they write, and the reverse, are what keep that time
// above the larger of the two sums.
//
//   pipeline_bound PACKED.exe
//   -> "DECODE_MS <d> WRITE_MS <w> RING_MS <r> UNBOUNDED_MS <u>": the sums of the two
//      costs, the pipeline's time with the launcher's ring, and with unlimited buffering
#include "bench/extract/entry_stream_files.h"
#include "state/launcher_state.h"

#include <algorithm>
#include <vector>

// Decodes the whole frame one 128 KiB step at a time, every step into the same buffer and
// nothing kept: gathering hundreds of MB of fresh memory would slow the decoder and charge
// that to it. The launcher's ring enters only the pipeline below, as its slots. Each
// step's decoder time goes to the hook at the position of the bytes it produced.
static void decode_all(ResourceBytes data, CostHook hook)
{
    static uint8_t step[STREAM_STEP];
    ZSTD_DCtx *context = ZSTD_createDCtx();
    ResourceBytes frame = frames_of(data);
    ZSTD_inBuffer in = {frame.bytes, (size_t)frame.size, 0};
    size_t position = 0, result;
    do {
        ZSTD_outBuffer out = {step, STREAM_STEP, 0};
        double start = counter_ms();
        result = ZSTD_decompressStream(context, &out, &in);
        hook(position, counter_ms() - start);
        if (ZSTD_isError(result)) {
            fprintf(stderr, "decode error: %s\n", ZSTD_getErrorName(result));
            exit(2);
        }
        position += out.pos;
    } while (result != 0 || in.pos < in.size);  // a frame's end, and more frames behind it
    ZSTD_freeDCtx(context);
}

static std::vector<double> decode_costs, write_costs;  // per 128 KiB piece of the stream

static void charge(std::vector<double> *costs, size_t position, double ms)
{
    size_t piece = position / STREAM_STEP;
    if (piece >= costs->size())
        costs->resize(piece + 1);
    (*costs)[piece] += ms;
}

static void charge_decoding(size_t position, double ms) { charge(&decode_costs, position, ms); }
static void charge_writing(size_t position, double ms) { charge(&write_costs, position, ms); }

static double pipeline_ms(size_t slots)
{
    size_t n = std::max(decode_costs.size(), write_costs.size());
    decode_costs.resize(n);
    write_costs.resize(n);
    std::vector<double> decoded(n), written(n);
    for (size_t k = 0; k < n; k++) {
        double start = k > 0 ? decoded[k - 1] : 0;
        if (k >= slots)
            start = std::max(start, written[k - slots]);
        decoded[k] = start + decode_costs[k];
        written[k] = std::max(k > 0 ? written[k - 1] : 0, decoded[k]) + write_costs[k];
    }
    return n > 0 ? written[n - 1] : 0;
}

static double sum(const std::vector<double> &costs)
{
    double total = 0;
    for (double c : costs)
        total += c;
    return total;
}

int wmain(int argc, wchar_t **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: pipeline_bound PACKED.exe\n");
        return 2;
    }
    ResourceBytes data = map_attached_data(argv[1]);
    decode_all(data, charge_decoding);
    std::wstring root = fresh_root(L"pipeline_bound_");
    write_files(data, root, charge_writing);
    remove_directory_tree(root);

    size_t ring_slots = (size_t)RING_BUFFER_COUNT * DECOMPRESSION_BUFFER_SIZE / STREAM_STEP;
    printf("DECODE_MS %.1f WRITE_MS %.1f RING_MS %.1f UNBOUNDED_MS %.1f\n", sum(decode_costs), sum(write_costs),
           pipeline_ms(ring_slots), pipeline_ms(decode_costs.size()));
    return 0;
}
