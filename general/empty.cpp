// Placeholder translation unit so that a folder without sources still builds.
namespace korva_build {
int empty_folder_marker = 0;
}
