package com.korimo.Vistrel;

import java.io.FileDescriptor;

/**
 * Native image utilities of the gallery: EXIF reading and orientation
 * rewriting, file copying and picture-folder scans, animated GIF decoding.
 * Handles are opaque ints; 0 means none. Methods answering 1 or 0 return int.
 */
public final class JniUtils {
    static {
        System.loadLibrary("vistreljni");
    }

    private JniUtils() {}

    public static native int exifOpen(String path, boolean readOnly);
    public static native int exifOpenFD(FileDescriptor fd);
    public static native void exifClose(int parser);
    public static native long exifGetImageSize(int parser);
    public static native byte[] exifGetThumbnail(int parser);
    public static native int exifGetDegrees(int parser);
    public static native int exifSetDegrees(int parser, int degrees);
    public static native Object exifGetValue(int parser, int tag, boolean gps);
    public static native double[] exifGet3RealValue(int parser, int tag, boolean gps);

    public static native int fsCopyFD(FileDescriptor from, FileDescriptor to);
    public static native int fsCopyFile(String from, String to);
    public static native int fsGetFileTime(String path);
    public static native void fsCancelScan(boolean cancel);
    public static native void fsInitExtensions(String extensions);
    public static native String fsScanPictures(String folder, int flags);
    public static native String fsScanFolders(String folder, int flags);

    public static native int gifOpenFD(FileDescriptor fd);
    public static native void gifClose(int image);
    public static native long gifGetImageSize(int image);
    public static native int gifGetFrameCount(int image);
    public static native void gifSetBkColor(int image, int argb);
    public static native int gifAllocBuffer(int size);
    public static native void gifFreeBuffer(int buffer);
    public static native int gifDecodeFrame(int image, int frame, int buffer);
    public static native int gifDrawFrame(int image, int frame, int buffer, int[] pixels);
}
