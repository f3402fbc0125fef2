// Our declaration of the compositing host's effect plug-in interface: the records,
// callbacks, suites, selectors, error codes and flags this plug-in uses, under the
// host's names, so the binding reads as it would against the host's own headers.
// Only what the binding and its emulated host need is declared.
#pragma once

#include <cstdint>

extern "C" {

// ---- Scalars ----
typedef int32_t A_long;
typedef uint32_t A_u_long;
typedef int16_t A_short;
typedef uint16_t A_u_short;
typedef char A_char;
typedef unsigned char A_u_char;
typedef uint64_t A_u_longlong;
typedef unsigned char PF_Boolean;
typedef double PF_FpLong;
typedef float PF_FpShort;
// One is 65536, so 1.5 is stored as 98304 and -0.25 as -16384. Whole parts run from -32768 to
// 32767.
typedef A_long PF_Fixed;  // 16.16 fixed point
typedef A_long PF_Err;
typedef A_long PF_Cmd;
typedef A_long PF_ParamIndex;
typedef A_long PF_ParamType;
typedef A_long PF_ParamFlags;
typedef A_long PF_ParamUIFlags;
typedef A_long PF_OutFlags;
typedef A_long PF_OutFlags2;
typedef A_short PF_RenderOutputFlags;
typedef A_long PF_Field;
typedef A_long PF_ChannelMask;
typedef void* PF_ProgPtr;  // the host's reference to one effect instance
// Being relocatable, the block has a usable address only between a lock and its unlock; keep the
// handle, not the address.
typedef void** PF_Handle;  // a relocatable host memory block
typedef void* PF_PixelPtr;
typedef A_long AEGP_PluginID;
typedef void* AEGP_GlobalRefcon;
typedef A_long SPErr;

// ---- Error codes ----
enum {
    PF_Err_NONE = 0,
    PF_Err_OUT_OF_MEMORY = 4,
    PF_Err_INTERNAL_STRUCT_DAMAGED = 512,
    PF_Err_INVALID_INDEX = 513,
    PF_Err_UNRECOGNIZED_PARAM_TYPE = 514,
    PF_Err_INVALID_CALLBACK = 515,
    PF_Err_BAD_CALLBACK_PARAM = 516,
};
// AEGP_SuiteHandler::Acquire takes every value other than kSPNoError as a refusal, so the
// particular code makes no difference there.
enum { kSPNoError = 0, kSPSuiteNotFoundError = 0x53214e46 /* 'S!NF' */ };

// ---- Command selectors ----
enum {
    PF_Cmd_ABOUT = 0,
    PF_Cmd_GLOBAL_SETUP = 1,
    // Dispatch has no case for this selector or for PF_Cmd_RENDER; both reach its default and
    // return PF_Err_NONE.
    PF_Cmd_GLOBAL_SETDOWN = 3,
    PF_Cmd_PARAMS_SETUP = 4,
    PF_Cmd_RENDER = 11,
    PF_Cmd_SMART_PRE_RENDER = 23,
    PF_Cmd_SMART_RENDER = 24,
};

// ---- Flags ----
enum {
    PF_OutFlag_PIX_INDEPENDENT = 1L << 10,
    PF_OutFlag_DEEP_COLOR_AWARE = 1L << 25,
};
enum {
    // The same bit as PF_OutFlag_PIX_INDEPENDENT, 1024, but meant for the other flag word. The
    // compiler would accept either constant in either word, so these belong strictly in
    // out_flags2.
    PF_OutFlag2_SUPPORTS_SMART_RENDER = 1L << 10,
    PF_OutFlag2_FLOAT_COLOR_AWARE = 1L << 12,
};
enum { PF_RenderOutputFlag_RETURNS_EXTRA_PIXELS = 0x1 };
enum { PF_ValueDisplayFlag_NONE = 0, PF_ValueDisplayFlag_PERCENT = 1 };
// The four stages fill the two bits PF_VERSION gives them. Version 1.2, bug-fix 0, release stage,
// build 3 packs to 524288 + 65536 + 1536 + 3 = 591363. Too large a minor or build is masked, not
// reported: minor 16 would become 0, hence the static_assert beside EffectVersion.
enum { PF_Stage_DEVELOP = 0, PF_Stage_ALPHA = 1, PF_Stage_BETA = 2, PF_Stage_RELEASE = 3 };

// Version word: build in bits 0-8, stage 9-10, bug-fix 11-14, minor 15-18, major from 19.
#define PF_VERSION(VERS, SUBVERS, BUGVERS, STAGE, BUILD)                                                          \
    ((((A_u_long)(VERS)) << 19) | ((((A_u_long)(SUBVERS)) & 0xF) << 15) | ((((A_u_long)(BUGVERS)) & 0xF) << 11) | \
     ((((A_u_long)(STAGE)) & 0x3) << 9) | (((A_u_long)(BUILD)) & 0x1FF))

// Both lengths leave out the terminating zero, so the arrays are declared one longer: 32 bytes for
// a name, 256 for a message.
enum { PF_MAX_EFFECT_NAME_LEN = 31, PF_MAX_EFFECT_MSG_LEN = 255 };

// ---- Parameter types ----
enum {
    PF_Param_LAYER = 0,
    PF_Param_ANGLE = 3,
    PF_Param_COLOR = 5,
    PF_Param_POINT = 6,
    PF_Param_POPUP = 7,
    PF_Param_FLOAT_SLIDER = 10,
};

// ---- Pixels and rectangles ----
typedef struct {
    // Alpha comes first in all three pixel types, and the pixels take 4, 8 and 16 bytes.
    // HostSampler relies on all zero bytes meaning transparent black in each of them.
    A_u_char alpha, red, green, blue;
} PF_Pixel;
typedef PF_Pixel PF_Pixel8;
typedef struct {
    A_u_short alpha, red, green, blue;
} PF_Pixel16;
typedef struct {
    PF_FpShort alpha, red, green, blue;
} PF_PixelFloat;

typedef struct {
    A_long left, top, right, bottom;
} PF_LRect;

typedef struct {
    // The scale is num / den. Convert to floating point before dividing: in integers 1 / 2 gives
    // 0, and a negative num turns unsigned first, so -1 / 2 gives 2147483647.
    A_long num;
    A_u_long den;
} PF_RationalScale;

// ---- Worlds ----
typedef struct PF_EffectWorld {
    A_long world_flags;
    // Untyped, because one record serves every depth; the reader must know the depth to pick the
    // pixel type to cast to.
    PF_PixelPtr data;
    // The distance in bytes from one row to the next. It can exceed the pixels' own size, 400
    // bytes for 100 pixels of 8 bits per channel, so step rows by this and not by width.
    A_long rowbytes;
    A_long width;
    A_long height;
    PF_LRect extent_hint;
    void* platform_ref;
    A_long reserved_long1;
    void* reserved_long4;
    PF_RationalScale pix_aspect_ratio;
    void* reserved_long2;
    A_long origin_x;
    A_long origin_y;
    A_long reserved_long3;
    A_long dephault;
} PF_EffectWorld;
// A layer parameter is itself a world, so the ld member of PF_ParamDefUnion can be used wherever a
// PF_EffectWorld is expected.
typedef PF_EffectWorld PF_LayerDef;

// ---- Sampling ----
typedef struct {
    PF_Fixed x_radius;
    PF_Fixed y_radius;
    PF_Fixed area;
    // HostSampler zeroes the whole block and sets this field alone: to the host's world for the
    // input, to a record of its own for another buffer. The world must stay alive as long as
    // samples are made through the block.
    PF_EffectWorld* src;
    A_long samp_behave;
    A_long allow_asynch;
    A_long motion_blur;
    A_long comp_mode;
    PF_PixelPtr mask0;
    A_u_char* fcm_table;
    A_u_char* fcm_table_inv;
    A_long reserved[4];
} PF_SampPB;

// ---- Parameter definitions ----
typedef struct {
    PF_Fixed x_value;
    PF_Fixed y_value;
    A_char reserved[3];
    PF_Boolean restrict_bounds;
    PF_Fixed x_dephault;
    PF_Fixed y_dephault;
} PF_PointDef;

typedef struct {
    // Degrees in 16.16: 45 is stored as 2949120.
    PF_Fixed value;
    PF_Fixed dephault;
    PF_Fixed valid_min;
    PF_Fixed valid_max;
} PF_AngleDef;

typedef struct {
    // The value is a double, while the limits and the default are floats. A default of 0.1 reads
    // back as about 0.1000000015, so an exact comparison with a double 0.1 fails.
    PF_FpLong value;
    PF_FpLong phase;
    A_char value_desc[32];
    PF_FpShort valid_min, valid_max;
    PF_FpShort slider_min, slider_max;
    PF_FpShort dephault;
    A_short precision;
    A_short display_flags;
    A_u_long fs_flags;
    PF_FpShort curve_tolerance;
    PF_Boolean useExponent;
    PF_FpShort exponent;
} PF_FloatSliderDef;

typedef struct {
    PF_Pixel value;
    PF_Pixel dephault;
} PF_ColorDef;

typedef struct {
    A_long value;
    A_short num_choices;
    A_short dephault;
    // Only the pointer is held here, so the text must outlive every use of the record.
    const A_char* namesptr;
} PF_PopupDef;

// The members share storage, and param_type in PF_ParamDef tells which one is live: ld for a
// layer, td for a point, ad for an angle, fs_d for a float slider, cd for a color, pd for a popup.
typedef union {
    PF_LayerDef ld;
    PF_PointDef td;
    PF_AngleDef ad;
    PF_FloatSliderDef fs_d;
    PF_ColorDef cd;
    PF_PopupDef pd;
} PF_ParamDefUnion;

typedef struct PF_ParamDef {
    // One word under two names: writing change_flags overwrites id, and the reverse.
    union {
        A_long id;
        A_long change_flags;
    } uu;
    PF_ParamUIFlags ui_flags;
    A_short ui_width;
    A_short ui_height;
    PF_ParamType param_type;
    A_char name[PF_MAX_EFFECT_NAME_LEN + 1];
    PF_ParamFlags flags;
    A_long unused;
    PF_ParamDefUnion u;
} PF_ParamDef;
typedef PF_ParamDef* PF_ParamDefPtr;
typedef PF_ParamDef** PF_ParamList;

// ---- Callbacks ----
typedef struct {
    // what_time counts units of 1 / time_scale second, so 48 at a scale of 24 is two seconds. A
    // parameter checked out here is given back through checkin_param.
    PF_Err (*checkout_param)(PF_ProgPtr effect_ref, PF_ParamIndex index, A_long what_time, A_long time_step,
                             A_u_long time_scale, PF_ParamDef* param);
    PF_Err (*checkin_param)(PF_ProgPtr effect_ref, PF_ParamDef* param);
    PF_Err (*add_param)(PF_ProgPtr effect_ref, PF_ParamIndex index, PF_ParamDefPtr def);
} PF_InteractCallbacks;

typedef struct {
    // No buffer size is passed, so the caller must make sure that the expanded text and its
    // terminator fit.
    A_long (*sprintf)(A_char* buffer, const A_char* format, ...);
    A_char* (*strcpy)(A_char* dest, const A_char* src);
} PF_ANSICallbacks;

typedef struct _PF_UtilCallbacks {
    // Coordinates are 16.16, so x = 10.5 is passed as 688128. The 8- and 16-bit samplers are found
    // here and the float one in PF_SamplingFloatSuite1, which is why HostSampler chooses its
    // source by depth.
    PF_Err (*subpixel_sample)(PF_ProgPtr effect_ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params,
                              PF_Pixel* dst_pixel);
    PF_Err (*subpixel_sample16)(PF_ProgPtr effect_ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params,
                                PF_Pixel16* dst_pixel);
    PF_Handle (*host_new_handle)(A_u_longlong size);
    void* (*host_lock_handle)(PF_Handle pf_handle);
    void (*host_unlock_handle)(PF_Handle pf_handle);
    void (*host_dispose_handle)(PF_Handle pf_handle);
    PF_ANSICallbacks ansi;
} PF_UtilCallbacks;

// ---- Suites ----
typedef struct SPBasicSuite {
    // The suite comes back through the last argument, the return value being only the status. Each
    // success is balanced by one ReleaseSuite with the same name and version, as release takes no
    // suite pointer.
    SPErr (*AcquireSuite)(const char* name, A_long version, const void** suite);
    SPErr (*ReleaseSuite)(const char* name, A_long version);
} SPBasicSuite;

#define kAEGPUtilitySuite "AEGP Utility Suite"
// The version must agree with the struct below: the suite arrives as an untyped pointer, and
// nothing checks the layout it is cast to.
#define kAEGPUtilitySuiteVersion10 10
typedef struct {
    PF_Err (*AEGP_RegisterWithAEGP)(AEGP_GlobalRefcon global_refcon, const A_char* plugin_name,
                                    AEGP_PluginID* plugin_id);
} AEGP_UtilitySuite10;

#define kPFSamplingFloatSuite "PF SamplingFloat Suite"
#define kPFSamplingFloatSuiteVersion1 1
typedef struct {
    // HostSampler calls only subpixel_sample_float, but this entry must stay ahead of it, since
    // the position in the table decides which host function is reached.
    PF_Err (*nn_sample_float)(PF_ProgPtr effect_ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params,
                              PF_PixelFloat* dst_pixel);
    PF_Err (*subpixel_sample_float)(PF_ProgPtr effect_ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params,
                                    PF_PixelFloat* dst_pixel);
    PF_Err (*area_sample_float)(PF_ProgPtr effect_ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params,
                                PF_PixelFloat* dst_pixel);
} PF_SamplingFloatSuite1;

// ---- Per-command records ----
typedef struct {
    PF_InteractCallbacks inter;
    PF_UtilCallbacks* utils;
    PF_ProgPtr effect_ref;
    A_long version;
    A_long appl_id;
    A_long num_params;
    A_long current_time;
    A_long time_step;
    A_long total_time;
    A_u_long time_scale;
    A_long width;  // the layer's size
    A_long height;
    PF_LRect extent_hint;
    PF_RationalScale downsample_x, downsample_y;
    PF_RationalScale pixel_aspect_ratio;
    // The source of all suites: GlobalSetup builds its AEGP_SuiteHandler on it, and a null pointer
    // there shows up as every suite being refused.
    SPBasicSuite* pica_basicP;
} PF_InData;

typedef struct {
    A_u_long my_version;
    A_char name[PF_MAX_EFFECT_NAME_LEN + 1];
    A_long num_params;
    // GlobalSetup ORs its bits into both flag words, so bits already set are kept.
    PF_OutFlags out_flags;
    A_char return_msg[PF_MAX_EFFECT_MSG_LEN + 1];
    PF_OutFlags2 out_flags2;
} PF_OutData;

typedef struct {
    PF_LRect rect;
    PF_Field field;
    PF_ChannelMask channel_mask;
    PF_Boolean preserve_rgb_of_zero_alpha;
    A_char unused[3];
    A_long reserved[4];
} PF_RenderRequest;

typedef struct {
    PF_LRect result_rect;
    PF_LRect max_result_rect;
    PF_RationalScale par;
    A_long solid;
    PF_Boolean reservedB[3];
    A_long ref_width;
    A_long ref_height;
    A_long reserved[6];
} PF_CheckoutResult;

typedef struct {
    PF_RenderRequest output_request;
    A_short bitdepth;
} PF_PreRenderInput;

typedef void (*PF_DeletePreRenderDataFunc)(void* pre_render_data);
typedef struct {
    PF_LRect result_rect;
    PF_LRect max_result_rect;
    PF_Boolean solid;
    PF_Boolean reserved;
    PF_RenderOutputFlags flags;
    // Carries state from one command to the next: what pre-render stores here comes back as
    // pre_render_data in PF_SmartRenderInput.
    void* pre_render_data;
    // Lets the host free pre_render_data when done with it, so it must match the way that data was
    // allocated.
    PF_DeletePreRenderDataFunc delete_pre_render_data_func;
} PF_PreRenderOutput;

typedef struct {
    // The effect picks checkout_idL, and smart render asks for the pixels by the same number, so
    // each checkout needs its own.
    PF_Err (*checkout_layer)(PF_ProgPtr effect_ref, PF_ParamIndex index, A_long checkout_idL,
                             const PF_RenderRequest* req, A_long what_time, A_long time_step, A_u_long time_scale,
                             PF_CheckoutResult* checkout_result);
} PF_PreRenderCallbacks;

// Dispatch casts its untyped extra to this record for PF_Cmd_SMART_PRE_RENDER alone; the selector
// is the only evidence of the type.
typedef struct {
    PF_PreRenderInput* input;
    PF_PreRenderOutput* output;
    PF_PreRenderCallbacks* cb;
} PF_PreRenderExtra;

typedef struct {
    PF_RenderRequest output_request;
    A_short bitdepth;
    void* pre_render_data;
} PF_SmartRenderInput;

typedef struct {
    // The world belongs to the host and is usable until checkin_layer_pixels is called with the
    // same id.
    PF_Err (*checkout_layer_pixels)(PF_ProgPtr effect_ref, A_long checkout_idL, PF_EffectWorld** pixels);
    PF_Err (*checkin_layer_pixels)(PF_ProgPtr effect_ref, A_long checkout_idL);
    PF_Err (*checkout_output)(PF_ProgPtr effect_ref, PF_EffectWorld** output);
} PF_SmartRenderCallbacks;

typedef struct {
    PF_SmartRenderInput* input;
    PF_SmartRenderCallbacks* cb;
} PF_SmartRenderExtra;

// ---- The entry point ----
typedef PF_Err (*PF_EntryPointFunc)(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                                    PF_LayerDef* output, void* extra);

}  // extern "C"
