// Resource ids of the window layer's sample dialog (shared by the resource script,
// the program and the test that drives it).
#pragma once

#define IDI_SAMPLE 100
#define IDD_SAMPLE 101

#define IDC_NAME 1001
#define IDC_GREETING 1002
#define IDC_SHOUT 1003
#define IDC_GREET 1004
#define IDC_RESULT 1005
#define IDC_HISTORY 1006
#define IDC_TABLE 1007
#define IDC_PROGRESS 1008

#define IDB_UP 102
#define IDD_PAGE_GENERAL 110
#define IDD_PAGE_DETAILS 111

#define IDC_LABEL 1101
#define IDC_ENABLED 1102
#define IDC_SMALL 1103
#define IDC_LARGE 1104
#define IDC_COUNT 1111
#define IDC_READERS 1112
#define IDC_LEVEL 1113
#define IDC_RAISE 1114

#define IDD_TABS 120
#define IDD_TAB_TREE 121
#define IDD_TAB_FILE 122
#define IDC_TABS 1201
#define IDC_TREE 1211
#define IDC_REFRESH 1212
#define IDC_TREE_COUNT 1213
#define IDC_FILE 1221
#define IDC_BROWSE 1222
