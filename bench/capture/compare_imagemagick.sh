#!/usr/bin/env bash
# Times our screenshot post-processing against ImageMagick's convert doing the same work on the
# same input: triangle-filter resize to width 1280, optional Gaussian blur, PNG compression
# level 1. Usage: bench/capture/compare_imagemagick.sh BUILD_DIR [RUNS]
set -euo pipefail

build="${1:?usage: $0 BUILD_DIR [RUNS]}"
runs="${2:-5}"
ours="$build/bench/capture/capture_postprocess_file"
convert_bin="$(command -v convert-im6.q16 || command -v convert)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Milliseconds per run of "$@", the mean over $runs runs.
time_ms() {
  local start end
  start=$(date +%s%N)
  for _ in $(seq "$runs"); do "$@" >/dev/null; done
  end=$(date +%s%N)
  echo "scale=2; ($end - $start) / 1000000 / $runs" | bc
}

printf '%-22s %10s %12s %7s\n' "case" "ours (ms)" "convert (ms)" "ratio"
for size in 1920x1080 2560x1440; do
  w="${size%x*}"
  h="${size#*x}"
  "$ours" sample "$w" "$h" "$work/in-$size.png"
  for blur in 0 1; do
    # Both sides are timed as whole processes: start, read and decode, work, encode, write.
    ours_ms=$(time_ms "$ours" run "$work/in-$size.png" "$work/ours.png" 1280 "$blur")
    im_args=(-filter Triangle -resize 1280x)
    if [ "$blur" = 1 ]; then
      sigma=$(echo "scale=4; s = 1280 / 90; if (s < 6) s = 6; if (s > 24) s = 24; s" | bc)
      im_args+=(-blur "0x$sigma")
    fi
    im_ms=$(time_ms "$convert_bin" "$work/in-$size.png" "${im_args[@]}" \
      -define png:compression-level=1 "$work/im.png")
    ratio=$(echo "scale=3; $ours_ms / $im_ms" | bc)
    label="$size $([ "$blur" = 1 ] && echo blur || echo plain)"
    printf '%-22s %10s %12s %7s\n' "$label" "$ours_ms" "$im_ms" "$ratio"
  done
done
