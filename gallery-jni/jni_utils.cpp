// Native methods of com.korimo.Vistrel.JniUtils, bound by their exported JNI
// names. Each is a thin wrapper: it checks its handle and arguments, calls
// the EXIF, file or GIF code and turns the result into Java values. None of
// them leaves a Java exception pending.
#include <jni.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

#include "gallery-jni/exif_parser.h"
#include "gallery-jni/fs_scan.h"
#include "gallery-jni/gif_image.h"
#include "gallery-jni/handles.h"
#include "gallery-jni/jni_text.h"

using vistrel::ExifParser;
using vistrel::ExifTag;
using vistrel::GifImage;
using vistrel::HandleKind;

namespace {

// An index buffer handed to Java: its size is kept so that no decode or
// draw runs past it.
struct IndexBuffer {
  // Usable bytes counted from data, without the header.
  size_t size;
  // Start of a longer run: gifAllocBuffer allocates the struct plus the requested size in one
  // block.
  uint8_t data[1];
};

// The descriptor inside a java.io.FileDescriptor, with its position put
// back when the method finishes. The descriptor is never closed.
class FileDescriptor {
 public:
  // Every failure leaves fd_ at -1 and clears the exception it raised, because most JNI calls are
  // not allowed while one is pending.
  FileDescriptor(JNIEnv* env, jobject object) {
    if (!object) return;
    jclass cls = env->FindClass("java/io/FileDescriptor");
    if (!cls) {
      env->ExceptionClear();
      return;
    }
    // GetIntField with a field of another class is undefined, so the object's class is checked
    // before the field is read.
    if (env->IsInstanceOf(object, cls)) {
      // The handset's class library names the field "descriptor"; the
      // desktop class library (where the tests run) names it "fd".
      jfieldID field = env->GetFieldID(cls, "descriptor", "I");
      if (!field) {
        // The failed lookup left NoSuchFieldError pending; it has to go before the second lookup.
        env->ExceptionClear();
        field = env->GetFieldID(cls, "fd", "I");
      }
      if (field) {
        fd_ = env->GetIntField(object, field);
      } else {
        env->ExceptionClear();
      }
    }
    env->DeleteLocalRef(cls);
    // A pipe or socket cannot seek: lseek then gives -1, and the destructor leaves the position
    // alone.
    if (fd_ >= 0) position_ = lseek(fd_, 0, SEEK_CUR);
  }
  ~FileDescriptor() {
    if (fd_ >= 0 && position_ >= 0) lseek(fd_, position_, SEEK_SET);
  }
  // A copy would set the position back a second time, whenever its own lifetime ended.
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  off_t position_ = -1;
};

// Modified UTF-8 characters of a Java string, released on scope exit.
class JavaText {
 public:
  // get() stays null both for a null string and for a failed conversion, so one test by the caller
  // covers both. The object must not outlive the native call, since it keeps the local reference s
  // for the release.
  JavaText(JNIEnv* env, jstring s) : env_(env), s_(s) {
    if (s) {
      chars_ = env->GetStringUTFChars(s, nullptr);
      if (!chars_) env->ExceptionClear();
    }
  }
  ~JavaText() {
    if (chars_) env_->ReleaseStringUTFChars(s_, chars_);
  }
  // A copy would release the same characters twice.
  JavaText(const JavaText&) = delete;
  JavaText& operator=(const JavaText&) = delete;
  const char* get() const { return chars_; }

 private:
  JNIEnv* env_;
  jstring s_;
  const char* chars_ = nullptr;
};

// The static_cast in these three helpers relies on each kind being registered with exactly one
// type. A closed, unknown or wrong-kind handle gives nullptr. The table lock is already released
// when the pointer comes back, so Java must not close an object while another call is using it.
ExifParser* parser_of(jint h) { return static_cast<ExifParser*>(vistrel::handle_get(h, HandleKind::kExifParser)); }
GifImage* image_of(jint h) { return static_cast<GifImage*>(vistrel::handle_get(h, HandleKind::kGifImage)); }
IndexBuffer* buffer_of(jint h) { return static_cast<IndexBuffer*>(vistrel::handle_get(h, HandleKind::kIndexBuffer)); }

// Takes ownership of p: when the table is full the parser is deleted here and Java gets 0, so
// callers must not touch p afterwards.
jint register_parser(ExifParser* p) {
  jint h = vistrel::handle_add(HandleKind::kExifParser, p);
  if (!h) delete p;
  return h;
}

jbyteArray new_bytes(JNIEnv* env, const uint8_t* data, size_t len) {
  // Java array lengths are signed 32-bit, so a larger len would turn negative in the jsize cast.
  if (len > size_t(INT32_MAX)) return nullptr;
  jbyteArray a = env->NewByteArray(jsize(len));
  if (!a) {
    env->ExceptionClear();
    return nullptr;
  }
  env->SetByteArrayRegion(a, 0, jsize(len), reinterpret_cast<const jbyte*>(data));
  return a;
}

// Boxes one value through the constructor named by sig. The caller must have set the member of v
// that sig reads, v.i for "(I)V" and v.d for "(D)V", because NewObjectA picks the union member
// from the signature.
jobject new_boxed(JNIEnv* env, const char* cls_name, const char* sig, jvalue v) {
  jclass cls = env->FindClass(cls_name);
  if (!cls) {
    env->ExceptionClear();
    return nullptr;
  }
  jmethodID init = env->GetMethodID(cls, "<init>", sig);
  jobject o = init ? env->NewObjectA(cls, init, &v) : nullptr;
  // Covers a missing constructor as well as a failed allocation; in the first case NewObjectA is
  // skipped, as it must not run with an exception pending.
  if (!o) env->ExceptionClear();
  env->DeleteLocalRef(cls);
  return o;
}

jstring new_listing(JNIEnv* env, const vistrel::StringT& text) {
  vistrel::StringT mutf8;
  // NewStringUTF stops at the first zero byte. The conversion writes embedded zeros as C0 80, so
  // the listing is not cut short.
  if (!vistrel::to_modified_utf8(text.c_str(), text.length(), &mutf8)) return nullptr;
  jstring s = env->NewStringUTF(mutf8.c_str());
  if (!s) env->ExceptionClear();
  return s;
}

}  // namespace

extern "C" {

// ---- EXIF ----

JNIEXPORT jint JNICALL Java_com_korimo_Vistrel_JniUtils_exifOpen(JNIEnv* env, jclass, jstring path, jboolean readOnly) {
  JavaText p(env, path);
  if (!p.get()) return 0;
  ExifParser* parser = new (std::nothrow) ExifParser();
  if (!parser) return 0;
  if (!parser->OpenPath(p.get(), readOnly != JNI_FALSE)) {
    delete parser;
    return 0;
  }
  return register_parser(parser);
}

JNIEXPORT jint JNICALL Java_com_korimo_Vistrel_JniUtils_exifOpenFD(JNIEnv* env, jclass, jobject fd) {
  FileDescriptor d(env, fd);
  if (d.fd() < 0) return 0;
  ExifParser* parser = new (std::nothrow) ExifParser();
  if (!parser) return 0;
  // Whatever Open reads, d puts the descriptor's position back on return, on success and failure
  // alike.
  if (!parser->Open(d.fd(), true)) {
    delete parser;
    return 0;
  }
  return register_parser(parser);
}

JNIEXPORT void JNICALL Java_com_korimo_Vistrel_JniUtils_exifClose(JNIEnv*, jclass, jint h) {
  // The handle is removed before the object is destroyed, so later lookups cannot reach it.
  // Closing twice is harmless: the second take gives nullptr, and deleting that does nothing.
  delete static_cast<ExifParser*>(vistrel::handle_take(h, HandleKind::kExifParser));
}

JNIEXPORT jlong JNICALL Java_com_korimo_Vistrel_JniUtils_exifGetImageSize(JNIEnv*, jclass, jint h) {
  ExifParser* p = parser_of(h);
  return p ? jlong(p->ImageSize()) : 0;
}

JNIEXPORT jbyteArray JNICALL Java_com_korimo_Vistrel_JniUtils_exifGetThumbnail(JNIEnv* env, jclass, jint h) {
  ExifParser* p = parser_of(h);
  const uint8_t* data;
  size_t len;
  if (!p || !p->Thumbnail(&data, &len)) return nullptr;
  // The bytes are copied into a Java array, so the result stays valid after exifClose.
  return new_bytes(env, data, len);
}

JNIEXPORT jint JNICALL Java_com_korimo_Vistrel_JniUtils_exifGetDegrees(JNIEnv*, jclass, jint h) {
  ExifParser* p = parser_of(h);
  return p ? p->Degrees() : 0;
}

JNIEXPORT jint JNICALL Java_com_korimo_Vistrel_JniUtils_exifSetDegrees(JNIEnv*, jclass, jint h, jint degrees) {
  ExifParser* p = parser_of(h);
  return p && p->SetDegrees(degrees) ? 1 : 0;
}

JNIEXPORT jobject JNICALL Java_com_korimo_Vistrel_JniUtils_exifGetValue(JNIEnv* env, jclass, jint h, jint tag,
                                                                       jboolean gps) {
  ExifParser* p = parser_of(h);
  // Without the range check the uint16_t cast would fold large values onto real tags: 0x10112
  // would look up 0x0112.
  if (!p || tag < 0 || tag > 0xFFFF) return nullptr;
  const ExifTag* t = p->Find(uint16_t(tag), gps != JNI_FALSE);
  if (!t) return nullptr;
  jvalue v;
  // The tag's stored type decides the Java class: integer types become Integer, rationals and
  // floating types Double, and text a byte[] with no character conversion. Java callers have to
  // test which one they received.
  switch (t->type) {
    case vistrel::kTypeByte:
    case vistrel::kTypeShort:
    case vistrel::kTypeLong:
    case vistrel::kTypeSByte:
    case vistrel::kTypeSShort:
    case vistrel::kTypeSLong:
      v.i = jint(p->IntValue(*t));
      return new_boxed(env, "java/lang/Integer", "(I)V", v);
    case vistrel::kTypeRational:
    case vistrel::kTypeSRational:
    case vistrel::kTypeFloat:
    case vistrel::kTypeDouble:
      v.d = p->RealValue(*t);
      return new_boxed(env, "java/lang/Double", "(D)V", v);
    case vistrel::kTypeAscii: {
      const uint8_t* text;
      size_t len;
      if (!p->AsciiValue(*t, &text, &len)) return nullptr;
      return new_bytes(env, text, len);
    }
    default:
      return nullptr;
  }
}

JNIEXPORT jdoubleArray JNICALL Java_com_korimo_Vistrel_JniUtils_exifGet3RealValue(JNIEnv* env, jclass, jint h, jint tag,
                                                                                jboolean gps) {
  ExifParser* p = parser_of(h);
  if (!p || tag < 0 || tag > 0xFFFF) return nullptr;
  const ExifTag* t = p->Find(uint16_t(tag), gps != JNI_FALSE);
  double v[3];
  // Find may give nullptr, so t is tested before it is dereferenced; v is read only after
  // ThreeReals succeeds.
  if (!t || !p->ThreeReals(*t, v)) return nullptr;
  jdoubleArray a = env->NewDoubleArray(3);
  if (!a) {
    env->ExceptionClear();
    return nullptr;
  }
  env->SetDoubleArrayRegion(a, 0, 3, v);
  return a;
}

// ---- Files and scans ----

JNIEXPORT jint JNICALL Java_com_korimo_Vistrel_JniUtils_fsCopyFD(JNIEnv* env, jclass, jobject from, jobject to) {
  // A bad descriptor object is passed on as -1. On return both positions are put back, the
  // target's too, so a caller that goes on writing to it must seek past the copied data itself.
  FileDescriptor a(env, from);
  FileDescriptor b(env, to);
  return vistrel::fs_copy_fd(a.fd(), b.fd()) ? 1 : 0;
}

JNIEXPORT jint JNICALL Java_com_korimo_Vistrel_JniUtils_fsCopyFile(JNIEnv* env, jclass, jstring from, jstring to) {
  JavaText a(env, from);
  JavaText b(env, to);
  return a.get() && b.get() && vistrel::fs_copy_file(a.get(), b.get()) ? 1 : 0;
}

JNIEXPORT jint JNICALL Java_com_korimo_Vistrel_JniUtils_fsGetFileTime(JNIEnv* env, jclass, jstring path) {
  JavaText p(env, path);
  return p.get() ? jint(vistrel::fs_file_time(p.get())) : 0;
}

JNIEXPORT void JNICALL Java_com_korimo_Vistrel_JniUtils_fsCancelScan(JNIEnv*, jclass, jboolean cancel) {
  // One flag serves the whole process and is not tied to a particular scan; passing false clears
  // it.
  vistrel::s_bCanceled.store(cancel != JNI_FALSE ? 1 : 0);
}

JNIEXPORT void JNICALL Java_com_korimo_Vistrel_JniUtils_fsInitExtensions(JNIEnv* env, jclass, jstring list) {
  JavaText l(env, list);
  // Unlike the path methods, this passes a null pointer on when list is null or cannot be
  // converted.
  vistrel::fs_init_extensions(l.get());
}

JNIEXPORT jstring JNICALL Java_com_korimo_Vistrel_JniUtils_fsScanPictures(JNIEnv* env, jclass, jstring folder,
                                                                          jint flags) {
  JavaText f(env, folder);
  vistrel::StringT out;
  // A null result means failure, which Java can tell apart from an empty listing.
  if (!f.get() || !vistrel::fs_scan_pictures(f.get(), flags, &out)) return nullptr;
  return new_listing(env, out);
}

JNIEXPORT jstring JNICALL Java_com_korimo_Vistrel_JniUtils_fsScanFolders(JNIEnv* env, jclass, jstring folder,
                                                                         jint flags) {
  JavaText f(env, folder);
  vistrel::StringT out;
  if (!f.get() || !vistrel::fs_scan_folders(f.get(), flags, &out)) return nullptr;
  return new_listing(env, out);
}

// ---- GIF ----

JNIEXPORT jint JNICALL Java_com_korimo_Vistrel_JniUtils_gifOpenFD(JNIEnv* env, jclass, jobject fd) {
  FileDescriptor d(env, fd);
  if (d.fd() < 0) return 0;
  GifImage* image = new (std::nothrow) GifImage();
  if (!image) return 0;
  if (!image->OpenFD(d.fd())) {
    delete image;
    return 0;
  }
  jint h = vistrel::handle_add(HandleKind::kGifImage, image);
  // The table never took the image when it was full, so it is still ours to delete.
  if (!h) delete image;
  return h;
}

JNIEXPORT void JNICALL Java_com_korimo_Vistrel_JniUtils_gifClose(JNIEnv*, jclass, jint h) {
  delete static_cast<GifImage*>(vistrel::handle_take(h, HandleKind::kGifImage));
}

JNIEXPORT jlong JNICALL Java_com_korimo_Vistrel_JniUtils_gifGetImageSize(JNIEnv*, jclass, jint h) {
  GifImage* g = image_of(h);
  // Width goes in the low 32 bits and height in the high 32: 320 x 240 gives 0xF000000140. The
  // height is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  return g ? jlong(uint64_t(g->width()) | (uint64_t(g->height()) << 32)) : 0;
}

JNIEXPORT jint JNICALL Java_com_korimo_Vistrel_JniUtils_gifGetFrameCount(JNIEnv*, jclass, jint h) {
  GifImage* g = image_of(h);
  return g ? jint(g->frame_count()) : 0;
}

JNIEXPORT void JNICALL Java_com_korimo_Vistrel_JniUtils_gifSetBkColor(JNIEnv*, jclass, jint h, jint argb) {
  GifImage* g = image_of(h);
  // Java's int is signed, so opaque white arrives as -1; the cast keeps the bit pattern. This only
  // stores the colour and redraws nothing.
  if (g) g->set_background(uint32_t(argb));
}

JNIEXPORT jint JNICALL Java_com_korimo_Vistrel_JniUtils_gifAllocBuffer(JNIEnv*, jclass, jint size) {
  if (size <= 0) return 0;
  // The header is added on top of size, so at least size bytes follow from data on; the sum is
  // taken in size_t rather than in jint.
  IndexBuffer* b = static_cast<IndexBuffer*>(std::malloc(sizeof(IndexBuffer) + size_t(size)));
  if (!b) return 0;
  b->size = size_t(size);
  jint h = vistrel::handle_add(HandleKind::kIndexBuffer, b);
  if (!h) std::free(b);
  return h;
}

JNIEXPORT void JNICALL Java_com_korimo_Vistrel_JniUtils_gifFreeBuffer(JNIEnv*, jclass, jint h) {
  // The buffer came from malloc, so it goes back through free, not delete; a stale handle gives
  // nullptr, which free ignores.
  std::free(vistrel::handle_take(h, HandleKind::kIndexBuffer));
}

JNIEXPORT jint JNICALL Java_com_korimo_Vistrel_JniUtils_gifDecodeFrame(JNIEnv*, jclass, jint h, jint frame, jint buffer) {
  GifImage* g = image_of(h);
  IndexBuffer* b = buffer_of(buffer);
  if (!g || !b || frame < 0) return 0;
  const vistrel::GifFrame* f = g->frame(size_t(frame));
  // The buffer needs one byte per pixel of the frame, not of the logical screen: a 100 x 50 frame
  // takes 5000 bytes. The product is formed in 64 bits because both factors are 32-bit.
  if (!f || uint64_t(f->width) * f->height > b->size) return 0;
  g->DecodeFrame(size_t(frame), b->data, b->size);  // the delay is returned whatever the decode gave
  return jint(f->delay_ms);
}

JNIEXPORT jint JNICALL Java_com_korimo_Vistrel_JniUtils_gifDrawFrame(JNIEnv* env, jclass, jint h, jint frame,
                                                                    jint buffer, jintArray pixels) {
  GifImage* g = image_of(h);
  IndexBuffer* b = buffer_of(buffer);
  // The frame is checked before the pixel array is obtained, so these early returns have nothing
  // to release.
  if (!g || !b || frame < 0 || !pixels || !g->frame(size_t(frame))) return 0;
  const jsize n = env->GetArrayLength(pixels);
  jint* px = env->GetIntArrayElements(pixels, nullptr);
  if (!px) {
    env->ExceptionClear();
    return 0;
  }
  // The array's length goes along so that DrawFrame can refuse one smaller than the logical
  // screen. Viewing jint as uint32_t is allowed, being the unsigned form of the same type.
  const bool ok = g->DrawFrame(size_t(frame), b->data, b->size, reinterpret_cast<uint32_t*>(px), size_t(n));
  // The elements are released on both paths. Mode 0 copies them back to Java; JNI_ABORT drops
  // them, so if the virtual machine handed out a copy, a failed draw leaves the Java array as it
  // was.
  env->ReleaseIntArrayElements(pixels, px, ok ? 0 : JNI_ABORT);
  return ok ? 1 : 0;
}

}  // extern "C"
