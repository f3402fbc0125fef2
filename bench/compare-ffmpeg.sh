#!/bin/sh
# End to end, in one run: `brevan render` of a PNG layer against other programs' recipes
# doing the like on the same file, each writing a PNG: the layer above its flipped copy,
# whose alpha fades to 0 down the copy, with the case's blur, for four cases:
#   default          brevan's defaults; ffmpeg: split, vflip, a geq alpha ramp, vstack
#   falloff2         --blur-type falloff --blur-amount 2; the peers add a Gaussian blur of sigma 2
#   directional10    --blur-type directional --blur-amount 10; the peers add a vertical blur of
#                    radius 10, along the fade (ffmpeg dblur, a box elsewhere)
#   angle30          --reflection-angle 30 --skew 20 --blur-type falloff --blur-amount 5;
#                    the peers add a shear (x factor 0.364), a rotation by 30 degrees with a
#                    transparent fill and a Gaussian blur of sigma 5
#
#   bench/compare-ffmpeg.sh [--interleaved [--peers LIST]] [--4k] [BREVAN] [LAYER.png] [RUNS] [CASES]
#
# By default brevan and ffmpeg's runs each come in a block (hyperfine when it is
# installed, else a plain loop of timed runs). --interleaved runs every installed peer
# instead, ffmpeg, OpenImageIO's oiiotool and ImageMagick, or those of LIST (comma
# separated), alternating them with brevan run by run: each of RUNS rounds runs brevan,
# the first peer, brevan, the second peer, ..., so every brevan run but the first follows
# another program's, as beside other programs on a shared machine (its caches, and the
# memory it gave back, are another's). It reports for each program the medians of the
# wall time, the CPU time (user and system, all threads) and the peak resident memory of
# a run (one frame), each peer's ratio of the medians to brevan's, and the load average
# before and after; timed by GNU time. A peer that is not installed is skipped, with the
# Debian package that brings it. ImageMagick is called by its own path, never a convert
# found first on PATH.
#
# BREVAN defaults to build/standalone/cli/brevan; without LAYER a layer is made with
# ffmpeg: a test pattern in an ellipse with a soft edge, transparent around it, of
# 1920 x 1080, or 3840 x 2160 with --4k. CASES: some of the names above (default: all
# four).
set -eu

interleaved=
size=1920x1080
peers=
known_peers="ffmpeg oiiotool imagemagick"
while [ $# -gt 0 ]; do
    case $1 in
        --interleaved) interleaved=1 ;;
        --peers)
            [ $# -gt 1 ] || { echo "--peers needs a list, e.g. $(echo "$known_peers" | tr ' ' ,)" >&2; exit 2; }
            peers=$(echo "$2" | tr , ' ')
            shift
            ;;
        --4k) size=3840x2160 ;;
        *) break ;;
    esac
    shift
done
if [ -n "$peers" ] && [ -z "$interleaved" ]; then
    echo "--peers goes with --interleaved" >&2
    exit 2
fi

brevan=${1:-build/standalone/cli/brevan}
runs=${3:-10}
cases=${4:-default falloff2 directional10 angle30}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

layer=${2:-}
if [ -z "$layer" ]; then
    command -v ffmpeg >/dev/null 2>&1 || { echo "making a layer needs ffmpeg: give LAYER.png" >&2; exit 2; }
    layer=$work/layer.png
    # The ellipse scales with the frame: its radius, centre and edge in units of 1080p.
    scale=$(echo "$size" | awk -Fx '{print $2 / 1080}')
    ffmpeg -v error -y -f lavfi -i "testsrc2=s=$size:d=1" \
        -vf "format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='255*clip((560*$scale-hypot((X-W/2)*0.6,Y-H/2))/(24*$scale),0,1)'" \
        -frames:v 1 "$layer"
fi

fade="geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='alpha(X,Y)*max(0,1-Y/H)'"
brevan_options() {
    case $1 in
        default) echo "" ;;
        falloff2) echo "--blur-type falloff --blur-amount 2" ;;
        directional10) echo "--blur-type directional --blur-amount 10" ;;
        angle30) echo "--reflection-angle 30 --skew 20 --blur-type falloff --blur-amount 5" ;;
        *) echo "unknown case $1" >&2; exit 2 ;;
    esac
}
ffmpeg_recipe() {
    case $1 in
        default) echo "[0]split[a][b];[b]vflip,${fade}[r];[a][r]vstack" ;;
        falloff2) echo "[0]split[a][b];[b]vflip,gblur=sigma=2,${fade}[r];[a][r]vstack" ;;
        directional10) echo "[0]split[a][b];[b]vflip,dblur=angle=90:radius=10,${fade}[r];[a][r]vstack" ;;
        angle30) echo "[0]split[a][b];[b]vflip,shear=shx=0.364:fillcolor=none,rotate=PI/6:c=none,gblur=sigma=5,${fade}[r];[a][r]vstack" ;;
    esac
}

# The layer's width and height, from its PNG header (the peers' ramps and shear need them).
# shellcheck disable=SC2046 # the header's bytes are words
set -- $(od -An -tu1 -N24 "$layer" 2>/dev/null)
if [ $# -ne 24 ] || [ "$2 $3 $4" != "80 78 71" ]; then
    echo "$layer: not a PNG" >&2
    exit 2
fi
shift 16
width=$(($1 << 24 | $2 << 16 | $3 << 8 | $4))
height=$(($5 << 24 | $6 << 16 | $7 << 8 | $8))
# The shear is about the middle row, as ffmpeg's: the offset that keeps that row in place.
shear_offset=$(awk -v h="$height" 'BEGIN {print 0.364 * h / 2}')
# OpenImageIO works in associated alpha, so one product with a ramp on every channel fades
# the alpha and keeps the colour. Its Gaussian kernel of width 4 sigma has that sigma; the
# blurs go as two one-dimensional passes, as a Gaussian can.
oiiotool_recipe() {
    ramp="--pattern fill:top=1,1,1,1:bottom=0,0,0,0 ${width}x$height 4 --mul"
    case $1 in
        default) echo "--dup --flip $ramp --mosaic 1x2" ;;
        falloff2) echo "--dup --flip --blur 8x1:kernel=gaussian --blur 1x8:kernel=gaussian $ramp --mosaic 1x2" ;;
        directional10) echo "--dup --flip --blur 1x21:kernel=box $ramp --mosaic 1x2" ;;
        angle30) echo "--dup --flip --warp 1,0,0,-0.364,1,0,$shear_offset,0,1 --rotate 30" \
            "--blur 20x1:kernel=gaussian --blur 1x20:kernel=gaussian $ramp --mosaic 1x2" ;;
    esac
}
# ImageMagick: the ramp, made an alpha, cuts the copy's alpha (DstIn keeps its colour);
# -blur is its separable Gaussian.
imagemagick_recipe() {
    ramp="( -size ${width}x$height gradient:white-black -alpha copy ) -compose DstIn -composite"
    case $1 in
        default) blur="" ;;
        falloff2) blur="-blur 0x2" ;;
        directional10) blur="-define convolve:scale=! -morphology Convolve Rectangle:1x21" ;;
        angle30) blur="-virtual-pixel transparent -distort AffineProjection 1,0,-0.364,1,$shear_offset,0 -distort SRT 30 -blur 0x5" ;;
    esac
    echo "( +clone -flip $blur $ramp ) -compose Over -append +repage"
}
# Never the first convert on PATH: another program may go by that name.
imagemagick=/usr/bin/convert-im6.q16
[ -x "$imagemagick" ] || imagemagick=/usr/bin/convert
# Whether PEER is installed; if not, says so and how to bring it.
peer_installed() {
    case $1 in
        ffmpeg) command -v ffmpeg >/dev/null 2>&1 && return ;;
        oiiotool) command -v oiiotool >/dev/null 2>&1 && return ;;
        imagemagick) "$imagemagick" -version 2>/dev/null | grep -q ImageMagick && return ;;
    esac
    package=$1
    [ "$1" = oiiotool ] && package=openimageio-tools
    echo "$1 is not installed (apt-get install $package): skipped"
    return 1
}
# Runs PEER's recipe for CASE under timed, into $work/PEER.times.
time_peer() {
    case $1 in
        ffmpeg)
            timed "$work/ffmpeg.times" ffmpeg -v error -y -i "$layer" -filter_complex "$(ffmpeg_recipe "$2")" "$work/ffmpeg.png" ;;
        oiiotool)
            # shellcheck disable=SC2046 # the recipe is words
            timed "$work/oiiotool.times" oiiotool "$layer" $(oiiotool_recipe "$2") -o "$work/oiiotool.png" ;;
        imagemagick)
            # shellcheck disable=SC2046 # the recipe is words
            timed "$work/imagemagick.times" "$imagemagick" "$layer" $(imagemagick_recipe "$2") "$work/imagemagick.png" ;;
    esac
}

load() { cut -d' ' -f1 /proc/loadavg; }
# The median of the numbers on standard input, one a line.
median() { sort -n | awk '{v[NR] = $1} END {if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
# Runs a command under GNU time and appends "wall cpu peak-MB" to the file $1.
timed() {
    out=$1
    shift
    /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >/dev/null
    awk '{printf "%.3f %.3f %.0f\n", $1, $2 + $3, $4 / 1024}' "$work/time" >>"$out"
}
column_median() { awk -v k="$2" '{print $k}' "$1" | median; }

if [ -n "$interleaved" ]; then
    if [ ! -x /usr/bin/time ]; then
        echo "--interleaved needs GNU time (/usr/bin/time, Debian's package time)" >&2
        exit 2
    fi
    installed=
    for peer in ${peers:-$known_peers}; do
        case " $known_peers " in
            *" $peer "*) ;;
            *) echo "unknown peer $peer ($(echo "$known_peers" | sed 's/ /, /g'))" >&2; exit 2 ;;
        esac
        if peer_installed "$peer"; then installed="$installed $peer"; fi
    done
    peers=${installed# }
    [ -n "$peers" ] || { echo "no peer to compare with is installed" >&2; exit 2; }
fi

for case in $cases; do
    options=$(brevan_options "$case")
    recipe=$(ffmpeg_recipe "$case")
    if [ -n "$interleaved" ]; then
        for program in brevan $peers; do : >"$work/$program.times"; done
        before=$(load)
        i=0
        while [ "$i" -lt "$runs" ]; do
            for peer in $peers; do
                # shellcheck disable=SC2086 # the options are words
                timed "$work/brevan.times" "$brevan" render "$layer" -o "$work/brevan.png" $options
                time_peer "$peer" "$case"
            done
            i=$((i + 1))
        done
        echo "== $case: ${width}x$height layer, $runs rounds interleaved, load average $before -> $(load)"
        printf '%-12s %8s %8s %8s\n' "" "wall s" "CPU s" "peak MB"
        for program in brevan $peers; do
            printf '%-12s %8s %8s %8s\n' "$program" "$(column_median "$work/$program.times" 1)" \
                "$(column_median "$work/$program.times" 2)" "$(column_median "$work/$program.times" 3)"
        done
        for peer in $peers; do
            awk -v p="$peer" -v bw="$(column_median "$work/brevan.times" 1)" -v pw="$(column_median "$work/$peer.times" 1)" \
                -v bc="$(column_median "$work/brevan.times" 2)" -v pc="$(column_median "$work/$peer.times" 2)" \
                'BEGIN {printf "%s over brevan: wall %.2fx, CPU %.2fx\n", p, pw / bw, pc / bc}'
        done
        continue
    fi
    brevan_command="$brevan render $layer -o $work/brevan.png $options"
    ffmpeg_command="ffmpeg -v error -y -i $layer -filter_complex \"$recipe\" $work/ffmpeg.png"
    echo "== $case"
    if command -v hyperfine >/dev/null 2>&1; then
        hyperfine --warmup 2 --runs "$runs" -N --style basic \
            --command-name "brevan $case" "$brevan_command" \
            --command-name "ffmpeg $case" "$ffmpeg_command"
        continue
    fi
    # Without hyperfine: the mean wall time of each, the runs interleaved.
    now_ms() { date +%s%N | cut -c1-13; }
    brevan_total=0
    ffmpeg_total=0
    i=0
    while [ "$i" -lt "$runs" ]; do
        start=$(now_ms)
        $brevan_command >/dev/null
        brevan_total=$((brevan_total + $(now_ms) - start))
        start=$(now_ms)
        ffmpeg -v error -y -i "$layer" -filter_complex "$recipe" "$work/ffmpeg.png"
        ffmpeg_total=$((ffmpeg_total + $(now_ms) - start))
        i=$((i + 1))
    done
    echo "brevan: $((brevan_total / runs)) ms, ffmpeg: $((ffmpeg_total / runs)) ms (mean of $runs runs each)"
done
